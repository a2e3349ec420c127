#include "resilience/retry_loop.hpp"

#include <optional>

#include "core/dicts.hpp"
#include "core/exception_context.hpp"
#include "core/python.hpp"
#include "resilience/breaker_call.hpp"
#include "resilience/call_arguments.hpp"
#include "resilience/error_text.hpp"
#include "resilience/names.hpp"
#include "resilience/policy.hpp"

namespace qb::resilience {

namespace {

nb::object class_name(nb::handle error) {
  PyObject* name = PyType_GetName(Py_TYPE(error.ptr()));
  if (!name) throw nb::python_error();
  return nb::steal(name);
}

bool is_breaker_error(nb::handle error) {
  const int result = PyObject_IsInstance(error.ptr(), names().circuit_breaker_error.ptr());
  if (result < 0) throw nb::python_error();
  return result == 1;
}

nb::object traceback_of(nb::handle error) {
  PyObject* traceback = PyException_GetTraceback(error.ptr());
  return traceback ? nb::steal(traceback) : nb::none();
}

void add_one(const Immortal& counter, nb::handle attributes) {
  PyObject* args[] = {counter.ptr(), nb::int_(1).ptr(), attributes.ptr()};
  PyObject* result = PyObject_VectorcallMethod(names().add.ptr(), args, 3, nullptr);
  if (!result) throw nb::python_error();
  Py_DECREF(result);
}

// Maps, counts and logs one failed attempt; true when it is to be retried.
// `attempt_number` is read only when the record is written.
template <typename AttemptNumber>
bool report_failure(const Policy& policy, nb::handle error, nb::handle trace_id, AttemptNumber&& attempt_number) {
  const Names& n = names();
  // As in `except Exception`: an error raised while the failure is handled
  // has it as its context.
  HandlingException handling(error);
  nb::dict keywords = new_dict();
  dict_set(keywords, n.connector_id, policy.connector_id);
  PyObject* args[] = {error.ptr()};
  nb::object resolve = n.error_mapper.get().attr(n.resolve.get());
  nb::object mapped = nb::steal(PyObject_VectorcallDict(resolve.ptr(), args, 1, keywords.ptr()));
  if (!mapped) throw nb::python_error();
  if (is_breaker_error(error)) add_one(n.rejection_counter, policy.metric_attrs);
  nb::object category = mapped.attr(n.category.get());
  nb::object code = mapped.attr(n.code.get());
  const bool retryable = category.is(n.retryable.get());
  if (retryable) {
    nb::dict attributes = nb::steal<nb::dict>(PyDict_Copy(policy.metric_attrs.ptr()));
    if (!attributes) throw nb::python_error();
    dict_set(attributes, n.error_code, code);
    add_one(n.retry_counter, attributes);
  }
  const Logger& log = logger();
  const Level level = retryable ? Level::warning : Level::error;
  if (!log.enabled(level)) return retryable;
  nb::dict extra = new_dict();
  dict_set(extra, n.trace_id, trace_id);
  dict_set(extra, n.error_code, code);
  dict_set(extra, n.error_category, category.attr(n.value.get()));
  if (retryable) dict_set(extra, n.attempt_number, attempt_number());
  dict_set(extra, n.error_type, class_name(error));
  dict_set(extra, n.error_message, error_text_for_log(error));
  log.log(level, (retryable ? n.retryable_message : n.non_retryable_message).get(), nb::tuple(), extra);
  return retryable;
}

// The loop's __anext__(), made outside the body so that no bound method
// waits unseen in the body's frame.
nb::object next_attempt(nb::handle retrying) { return retrying.attr(names().anext.get())(); }

}  // namespace

Coroutine resilient_call(nb::object decorator, nb::object fn, nb::object values, nb::object names_,
                         Py_ssize_t positional) {
  const Names& n = names();
  const CallArguments call{values, names_, positional};
  ensure_strategies(policy_of(decorator));
  // The retry loop, its current attempt manager, and the failure the loop is
  // about to be told of.
  Traced<> retrying, manager, told;
  for (;;) {
    std::optional<nb::python_error> failure;
    try {
      // Every argument is handed over by value: the attempt's own frame,
      // which the collector sees, holds them while it waits.
      nb::object result =
          co_await run_attempt(policy_of(decorator).breaker, fn, values, names_, trace_id_of(call), positional);
      if (manager.is_valid()) manager.attr(n.exit.get())(nb::none(), nb::none(), nb::none());
      co_return result;
    } catch (nb::python_error& error) {
      failure.emplace(std::move(error));
    }
    // Cancellation and other non-Exceptions pass unchanged, neither mapped,
    // counted, logged nor retried.
    if (!failure->matches(PyExc_Exception)) {
      failure->restore();
      co_return raised;
    }
    // What the loop is told of this attempt: its error, or an error raised
    // while handling it, which takes its place unhandled.
    try {
      const bool retry = report_failure(policy_of(decorator), failure->value(), trace_id_of(call), [&]() -> nb::object {
        if (!manager.is_valid()) return nb::int_(1);
        return manager.attr(n.retry_state.get()).attr(n.attempt_number.get());
      });
      if (!retry) {
        // Not retryable: the call ends at once with the very exception.
        failure->restore();
        co_return raised;
      }
      told = nb::borrow(failure->value());
    } catch (nb::python_error& replacement) {
      if (!replacement.matches(PyExc_Exception)) throw;
      told = nb::borrow(replacement.value());
    }
    failure.reset();

    if (!retrying.is_valid()) {
      // The first failure starts the loop; its first attempt is the one that
      // has just failed.
      retrying = new_retrying(decorator).attr(n.aiter.get())();
      manager = co_await next_attempt(retrying);
      manager.attr(n.enter.get())();
    }
    nb::object error = std::move(told);
    manager.attr(n.exit.get())(error.type(), error, traceback_of(error));
    error.reset();
    manager.reset();

    // The loop waits and hands out the next attempt, or re-raises the last
    // attempt's exception once the attempts are used up.
    std::optional<nb::python_error> ended;
    try {
      manager = co_await next_attempt(retrying);
    } catch (nb::python_error& stop) {
      ended.emplace(std::move(stop));
    }
    if (ended) {
      if (!ended->matches(PyExc_StopAsyncIteration)) {
        ended->restore();
        co_return raised;
      }
      PyErr_SetObject(PyExc_RuntimeError, n.exhausted_message.ptr());
      co_return raised;
    }
    manager.attr(n.enter.get())();
  }
}

}  // namespace qb::resilience
