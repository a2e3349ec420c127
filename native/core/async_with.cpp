#include "core/async_with.hpp"

#include <utility>

#include "core/chaining.hpp"
#include "core/python.hpp"

namespace qb {

namespace {

// type(manager).<name> bound to manager, as the interpreter's special-method
// lookup does it: found in the type's MRO (never on the metaclass) and bound
// through its own descriptor; a null object when the type has no such entry.
nb::object special_method(nb::handle manager, const char* name) {
  nb::str key(name);
  PyObject* found = _PyType_Lookup(Py_TYPE(manager.ptr()), key.ptr());
  if (!found) return nb::object();
  nb::object function = nb::borrow(found);
  descrgetfunc bind = Py_TYPE(found)->tp_descr_get;
  if (!bind) return function;
  PyObject* bound = bind(found, manager.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(manager.ptr())));
  if (!bound) throw nb::python_error();
  return nb::steal(bound);
}

}  // namespace

AsyncWith::AsyncWith(nb::handle manager) {
  enter_ = special_method(manager, "__aenter__");
  if (!enter_.is_valid()) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the asynchronous context manager protocol",
                 Py_TYPE(manager.ptr())->tp_name);
    throw nb::python_error();
  }
  exit_ = special_method(manager, "__aexit__");
  if (!exit_.is_valid()) {
    PyErr_Format(PyExc_TypeError,
                 "'%.200s' object does not support the asynchronous context manager protocol (missed __aexit__ method)",
                 Py_TYPE(manager.ptr())->tp_name);
    throw nb::python_error();
  }
}

nb::object AsyncWith::enter() { return enter_(); }

namespace {

// The awaitable of __aexit__(type, value, traceback) for `failure`, made
// outside the body so that no temporary of the call (the traceback) waits in
// its frame.
nb::object exit_for(nb::handle exit, nb::handle failure) {
  return exit(nb::borrow(failure.type()), failure, failure.attr("__traceback__"));
}

// The body of AsyncWith::exit. It owns all it uses: the body that awaits it
// may be destroyed (closed, collected) while __aexit__ is still suspended.
// `failure` is the block's exception, or null when the block succeeded.
Coroutine exit_manager(nb::object exit, nb::object failure) {
  if (!failure) {
    co_await exit(nb::none(), nb::none(), nb::none());
    co_return nb::bool_(false);
  }
  nb::object suppressed;
  try {
    suppressed = co_await exit_for(exit, failure);
  } catch (nb::python_error& error) {
    // Raised while the block's failure was being handled.
    if (!error.value().is(failure)) set_context(error.value(), failure);
    throw;
  }
  if (truthy(suppressed)) co_return nb::bool_(true);
  PyErr_SetRaisedException(failure.release().ptr());
  co_return raised;
}

}  // namespace

Coroutine AsyncWith::exit(std::optional<nb::python_error>& failure) {
  // The exception moves out of the nb::python_error, which the collector
  // would not see, into an argument, which it does.
  nb::object exception;
  if (failure) {
    failure->restore();
    failure.reset();
    exception = nb::steal(PyErr_GetRaisedException());
  }
  return exit_manager(exit_, std::move(exception));
}

}  // namespace qb
