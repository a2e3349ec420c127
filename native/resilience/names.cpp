/*
 * Fills one table of interned strings and imported objects, so that calls need no import or string
 * building of their own, and publishes part of it as module attributes. Code elsewhere reads the
 * table through the const reference of names(). The entries mean nothing until init_names has run,
 * which is why module loading calls it before binding functions.
 */
#include "resilience/names.hpp"

namespace qb::resilience {

namespace {

// Constructed at first use, and reachable for writing only inside this source file.
Names& mutable_names() {
  static Names instance;
  return instance;
}

nb::object create_counter(nb::handle meter, const char* name, const char* description) {
  return meter.attr("create_counter")(name, nb::arg("unit") = "1", nb::arg("description") = description);
}

}  // namespace

const Names& names() { return mutable_names(); }

// Created by the first call; init_names makes one to publish `logger`, so the instance exists once
// the module has loaded.
const Logger& logger() {
  static Logger instance("runtime.resilience");
  return instance;
}

// An import that fails throws out of here and leaves the later entries unset. A second run would
// replace the entries and create the counters again.
void init_names(nb::module_& module) {
  Names& n = mutable_names();
  n.circuit_breaker = Immortal(import_attr("pybreaker", "CircuitBreaker"));
  n.circuit_breaker_error = Immortal(import_attr("pybreaker", "CircuitBreakerError"));
  n.async_retrying = Immortal(import_attr("tenacity", "AsyncRetrying"));
  n.retry_if_exception_type = Immortal(import_attr("tenacity", "retry_if_exception_type"));
  n.stop_after_attempt = Immortal(import_attr("tenacity", "stop_after_attempt"));
  n.wait_exponential = Immortal(import_attr("tenacity", "wait_exponential"));
  n.error_mapper = Immortal(import_attr("quorbin_runtime.errors", "ErrorMapper"));
  // The enum member itself is kept, because report_failure tests a category against it by
  // identity, not by equality.
  n.retryable = Immortal(import_attr("quorbin_runtime.models", "ErrorCategory").attr("RETRYABLE"));
  n.datetime_class = Immortal(import_attr("datetime", "datetime"));
  n.timedelta_class = Immortal(import_attr("datetime", "timedelta"));
  n.utc = Immortal(import_attr("datetime", "timezone").attr("utc"));

  n.state = interned("state");
  n.name = interned("name");
  n.before_call = interned("before_call");
  n.handle_error = interned("_handle_error");
  n.handle_success = interned("_handle_success");
  n.listeners = interned("listeners");
  // A tuple holding one name, the form in which a vectorcall takes its keyword names.
  n.reraise_keywords = Immortal(nb::make_tuple(interned("reraise").object()));
  n.half_open = interned("half_open");
  n.state_storage = interned("_state_storage");
  n.opened_at = interned("opened_at");
  n.reset_timeout = interned("reset_timeout");
  n.tzinfo = interned("tzinfo");
  n.now = interned("now");
  n.replace = interned("replace");
  n.seconds = interned("seconds");
  n.resolve = interned("resolve");
  n.connector_id = interned("connector_id");
  n.code = interned("code");
  n.category = interned("category");
  n.value = interned("value");
  n.add = interned("add");
  n.aiter = interned("__aiter__");
  n.anext = interned("__anext__");
  n.enter = interned("__enter__");
  n.exit = interned("__exit__");
  n.retry_state = interned("retry_state");
  n.attempt_number = interned("attempt_number");
  n.retry = interned("retry");
  n.stop = interned("stop");
  n.wait = interned("wait");
  n.reraise = interned("reraise");
  n.multiplier = interned("multiplier");
  n.max = interned("max");
  n.trace_id = interned("trace_id");
  n.component = interned("component");
  n.error = interned("error");
  n.error_code = interned("error_code");
  n.error_category = interned("error_category");
  n.error_type = interned("error_type");
  n.error_message = interned("error_message");

  n.open = interned("open");
  n.unknown_trace = interned("unknown-trace");
  n.resilience = interned("resilience");
  n.circuit_open = interned("circuit open");
  n.open_message = interned("Circuit breaker is open");
  n.rejecting_message = interned("Circuit breaker is OPEN; rejecting call");
  n.non_retryable_message = interned("Non-retryable error during execution");
  n.retryable_message = interned("Retryable error during execution; will retry");
  n.exhausted_message = interned("Exhausted retries without success");
  // The dotted spellings are metric labels. `connector_id` above, with an underscore, is the
  // keyword passed to the error mapper, so the two entries are not interchangeable.
  n.connector_id_label = interned("connector.id");
  n.connector_action_label = interned("connector.action");

  module.attr("logger") = logger().get();
  // get_meter runs once, at load, and both counters belong to the meter it returns.
  nb::object meter = import_attr("opentelemetry.metrics", "get_meter")("runtime");
  module.attr("_meter") = meter;
  n.retry_counter = Immortal(create_counter(
      meter, "connector.retries",
      "Retryable errors encountered during execution (triggers a retry unless attempts are exhausted)"));
  n.rejection_counter = Immortal(create_counter(meter, "connector.circuit_breaker_rejections",
                                                "Calls rejected because the tenant circuit breaker was open"));
  // These attributes name the same objects as the table. Rebinding `_retry_counter` in Python does
  // not reach report_failure, which takes the counter from names().
  module.attr("_retry_counter") = n.retry_counter.get();
  module.attr("_circuit_breaker_rejections") = n.rejection_counter.get();
  module.attr("CircuitBreaker") = n.circuit_breaker.get();
  module.attr("CircuitBreakerError") = n.circuit_breaker_error.get();
  module.attr("ErrorMapper") = n.error_mapper.get();
  module.attr("ErrorCategory") = import_attr("quorbin_runtime.models", "ErrorCategory");
}

}  // namespace qb::resilience
