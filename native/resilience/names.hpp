// Interned names and cached objects of quorbin_runtime.resilience.
#pragma once

#include <nanobind/nanobind.h>

#include "core/logging.hpp"
#include "core/python.hpp"

namespace qb::resilience {

struct Names {
  // pybreaker
  Immortal circuit_breaker, circuit_breaker_error;
  // tenacity
  Immortal async_retrying, retry_if_exception_type, stop_after_attempt, wait_exponential;
  // The platform's classification of failures.
  Immortal error_mapper, retryable;
  // Counters on the meter "runtime".
  Immortal retry_counter, rejection_counter;
  // datetime, for the breaker's reset timer.
  Immortal datetime_class, timedelta_class, utc;

  // Attribute, method and keyword names.
  Immortal state, name, before_call, handle_error, handle_success, listeners, reraise_keywords, half_open,
      state_storage, opened_at, reset_timeout, tzinfo, now, replace, seconds, resolve, connector_id, code, category,
      value, add, aiter, anext, enter, exit, retry_state, attempt_number, retry, stop, wait, reraise, multiplier,
      max, trace_id, component, error, error_code, error_category, error_type, error_message;
  // Texts.
  Immortal open, unknown_trace, resilience, circuit_open, open_message, rejecting_message, non_retryable_message,
      retryable_message, exhausted_message, connector_id_label, connector_action_label;
};

const Names& names();

// The module's logger, "runtime.resilience".
const Logger& logger();

// Fills names() and the module's state (logger, meter, counters); called once
// when the module loads.
void init_names(nb::module_& module);

}  // namespace qb::resilience
