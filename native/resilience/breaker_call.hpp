// One attempt of a decorated call, through a circuit breaker: pybreaker's
// CircuitBreaker, a factory of breakers, or an object offering the same
// members (state with name, before_call, _handle_error, _handle_success;
// listeners).
#pragma once

#include <nanobind/nanobind.h>

#include "core/coroutine.hpp"
#include "resilience/call_arguments.hpp"

namespace qb::resilience {
namespace nb = nanobind;

// The breaker of one attempt: `breaker` itself when it is a CircuitBreaker,
// else what calling it gives when it is callable (a factory), else `breaker`.
nb::object resolve_breaker(nb::handle breaker);

// Runs `fn` once through the resolved breaker and completes with its result.
Coroutine run_attempt(nb::object breaker, nb::object fn, nb::object values, nb::object names, nb::object trace_id,
                      Py_ssize_t positional);

// _run_through_breaker(breaker, fn, args, kwargs, trace_id).
Coroutine run_through_breaker(nb::object breaker, nb::object fn, nb::object args, nb::object kwargs,
                              nb::object trace_id);

}  // namespace qb::resilience
