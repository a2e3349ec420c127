// The function a ResilienceDecorator returns: a native callable that binds as
// a method, carries what functools.wraps sets, is a coroutine function to
// inspect, and returns a coroutine per call (see retry_loop.hpp).
#pragma once

#include <nanobind/nanobind.h>

namespace qb::resilience {
namespace nb = nanobind;

// decorator(fn): the resilient wrapper of `fn` under the decorator's policy.
nb::object decorate(nb::handle decorator, nb::object fn);

}  // namespace qb::resilience
