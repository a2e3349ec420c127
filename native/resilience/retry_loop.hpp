// One decorated call: attempts through the breaker inside tenacity's retry
// loop, with each failure mapped, counted and logged.
#pragma once

#include <nanobind/nanobind.h>

#include "core/coroutine.hpp"

namespace qb::resilience {
namespace nb = nanobind;

// The coroutine of one call of a resilient function. The first attempt runs
// before any retry loop exists (only the loop's strategies are made first), so a call that succeeds at once builds none;
// the first retryable failure starts tenacity's AsyncRetrying and hands it
// that failure as its first attempt, and the loop decides from then on.
Coroutine resilient_call(nb::object decorator, nb::object fn, nb::object values, nb::object names,
                         Py_ssize_t positional);

}  // namespace qb::resilience
