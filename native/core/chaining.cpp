/*
 * Links Python exceptions by hand and hands them over through the interpreter's error indicator.
 * In a cleanup, take_failure empties the caller's optional, link_cleanup_error chains a second
 * error to it, and raise_failure puts the first one back.
 */
#include "core/chaining.hpp"

namespace qb {

void raise_while_handling(nb::python_error& handled, nb::handle type, nb::handle message, Chain chain) {
  nb::object raised = nb::borrow(type)(message);
  nb::object handled_value = nb::borrow(handled.value());
  // PyException_SetCause also sets __suppress_context__, as `raise ... from` does.
  if (chain == Chain::cause) PyException_SetCause(raised.ptr(), nb::object(handled_value).release().ptr());
  // A null cause still sets the suppress flag, so tracebacks omit the context stored next.
  if (chain == Chain::hidden) PyException_SetCause(raised.ptr(), nullptr);
  PyException_SetContext(raised.ptr(), handled_value.release().ptr());
  PyErr_SetRaisedException(raised.release().ptr());
  throw nb::python_error();
}

void set_context(nb::handle raised, nb::handle handled) {
  PyObject* link = handled.ptr();
  // Tortoise and hare, as the interpreter guards against a chain that is
  // already a cycle.
  PyObject* slow = link;
  bool advance_slow = false;
  for (;;) {
    PyObject* context = PyException_GetContext(link);
    if (!context) break;
    Py_DECREF(context);  // still held by `link`
    // With handled -> A -> raised, A's link is cut, leaving raised -> handled -> A.
    if (context == raised.ptr()) {
      PyException_SetContext(link, nullptr);
      break;
    }
    if (context == slow) break;
    link = context;
    // The tortoise moves on every second step, so the hare meets it in any existing loop.
    if (advance_slow) {
      PyObject* next = PyException_GetContext(slow);
      Py_XDECREF(next);
      slow = next;
    }
    advance_slow = !advance_slow;
  }
  PyException_SetContext(raised.ptr(), Py_NewRef(handled.ptr()));
}

nb::object take_failure(std::optional<nb::python_error>& failure) {
  if (!failure) return nb::object();
  failure->restore();
  failure.reset();
  return nb::steal(PyErr_GetRaisedException());
}

void link_cleanup_error(nb::python_error& error, nb::handle pending) {
  // A rethrown pending would otherwise become its own context.
  if (pending && !error.value().is(pending)) set_context(error.value(), pending);
}

Raised raise_failure(nb::object& pending) {
  // Leaves pending empty; the indicator now owns the exception.
  PyErr_SetRaisedException(pending.release().ptr());
  return raised;
}

}  // namespace qb
