#include "resilience/breaker_call.hpp"

#include <optional>

#include "core/dicts.hpp"
#include "core/errors.hpp"
#include "core/exception_context.hpp"
#include "core/python.hpp"
#include "resilience/names.hpp"

namespace qb::resilience {

namespace {

bool is_instance(nb::handle object, nb::handle cls) {
  const int result = PyObject_IsInstance(object.ptr(), cls.ptr());
  if (result < 0) throw nb::python_error();
  return result == 1;
}

bool equals(nb::handle left, nb::handle right) {
  const int result = PyObject_RichCompareBool(left.ptr(), right.ptr(), Py_EQ);
  if (result < 0) throw nb::python_error();
  return result == 1;
}

// pybreaker's own rule for leaving "open": the reset timeout has passed since
// the breaker opened (or its storage does not know when that was).
bool reset_timeout_elapsed(nb::handle breaker) {
  const Names& n = names();
  nb::object opened_at = breaker.attr(n.state_storage.get()).attr(n.opened_at.get());
  if (!truthy(opened_at)) return true;
  nb::object now = n.datetime_class.get().attr(n.now.get())(n.utc.get());
  // Storages that keep naive UTC times are compared in naive UTC.
  if (opened_at.attr(n.tzinfo.get()).is_none()) {
    nb::dict naive = new_dict();
    dict_set(naive, n.tzinfo, nb::none());
    now = nb::steal(PyObject_Call(now.attr(n.replace.get()).ptr(), nb::tuple().ptr(), naive.ptr()));
    if (!now) throw nb::python_error();
  }
  nb::dict timeout = new_dict();
  dict_set(timeout, n.seconds, breaker.attr(n.reset_timeout.get()));
  nb::object delay = nb::steal(PyObject_Call(n.timedelta_class.ptr(), nb::tuple().ptr(), timeout.ptr()));
  if (!delay) throw nb::python_error();
  nb::object reopens = nb::steal(PyNumber_Add(opened_at.ptr(), delay.ptr()));
  if (!reopens) throw nb::python_error();
  const int waiting = PyObject_RichCompareBool(now.ptr(), reopens.ptr(), Py_LT);
  if (waiting < 0) throw nb::python_error();
  return waiting == 0;
}

void refuse_open(nb::handle trace_id) {
  const Names& n = names();
  const Logger& log = logger();
  if (log.enabled(Level::error)) {
    nb::dict extra = new_dict();
    dict_set(extra, n.trace_id, trace_id);
    dict_set(extra, n.component, n.resilience.get());
    dict_set(extra, n.error, n.circuit_open.get());
    log.log(Level::error, n.rejecting_message.get(), nb::tuple(), extra);
  }
  raise(n.circuit_breaker_error.get(), n.open_message.get());
}

// Steps before the call: the breaker and its state, the open refusal, the
// state's and the listeners' before_call. Answers the state to notify.
nb::object prepare(nb::handle breaker, nb::handle fn, const CallArguments& call, nb::handle trace_id) {
  const Names& n = names();
  nb::object current = resolve_breaker(breaker);
  nb::object state = current.attr(n.state.get());
  if (equals(state.attr(n.name.get()), n.open.get())) {
    // A pybreaker breaker whose reset timeout has passed moves itself to
    // half-open, and this attempt is its trial call; without this it would
    // stay open for good, as its own timer is consulted only in before_call.
    if (!is_instance(current, n.circuit_breaker.get()) || !reset_timeout_elapsed(current)) refuse_open(trace_id);
    current.attr(n.half_open.get())();
    state = current.attr(n.state.get());
  }
  call_method_with(state, n.before_call.get(), {fn}, call);
  nb::object listeners = current.attr(n.listeners.get());
  for (nb::handle listener : listeners) call_method_with(listener, n.before_call.get(), {current, fn}, call);
  return state;
}

// state._handle_error(error, reraise=False). An error it raises replaces the
// call's, except that a cancellation (or any other non-Exception) of the call
// is never turned into an ordinary, retryable error.
void report_error(nb::handle state, nb::python_error& failure) {
  const Names& n = names();
  PyObject* args[] = {state.ptr(), failure.value().ptr(), Py_False};
  PyObject* result;
  {
    // As in `except BaseException`: sys.exc_info() is the call's error, and
    // an error raised meanwhile has it as its context.
    HandlingException handling(failure.value());
    result = PyObject_VectorcallMethod(n.handle_error.ptr(), args, 2, n.reraise_keywords.ptr());
  }
  if (result) {
    Py_DECREF(result);
    return;
  }
  if (!failure.matches(PyExc_Exception) && PyErr_ExceptionMatches(PyExc_Exception)) {
    PyErr_Clear();
    return;
  }
  throw nb::python_error();
}

}  // namespace

nb::object resolve_breaker(nb::handle breaker) {
  const Names& n = names();
  if (is_instance(breaker, n.circuit_breaker.get())) return nb::borrow(breaker);
  if (PyCallable_Check(breaker.ptr())) return breaker();
  return nb::borrow(breaker);
}

Coroutine run_attempt(nb::object breaker, nb::object fn, nb::object values, nb::object names_, nb::object trace_id,
                      Py_ssize_t positional) {
  const CallArguments call{values, names_, positional};
  Traced<> state = prepare(breaker, fn, call, trace_id);
  std::optional<nb::python_error> failure;
  nb::object result;
  try {
    result = co_await call_with(fn, {}, call);
  } catch (nb::python_error& error) {
    failure.emplace(std::move(error));
  }
  if (failure) {
    report_error(state, *failure);
    failure->restore();
    co_return raised;
  }
  PyObject* done = PyObject_CallMethodNoArgs(state.ptr(), names().handle_success.ptr());
  if (!done) co_return raised;
  Py_DECREF(done);
  co_return result;
}

Coroutine run_through_breaker(nb::object breaker, nb::object fn, nb::object args, nb::object kwargs,
                              nb::object trace_id) {
  // Unpacked once awaited, as an `async def` would: arguments that are no
  // iterable or mapping fail the await, not the call that made the coroutine.
  Py_ssize_t positional = 0;
  auto [values, keyword_names] = arguments_from(args, kwargs, positional);
  nb::object result = co_await run_attempt(std::move(breaker), std::move(fn), std::move(values),
                                           std::move(keyword_names), std::move(trace_id), positional);
  co_return result;
}

}  // namespace qb::resilience
