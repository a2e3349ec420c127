#include "mcp_client/grant_manager/lock_hold.hpp"

namespace qb::grant_manager {

namespace {

void close_unstarted(nb::handle awaitable) {
  PyObject* closed = PyObject_CallMethod(awaitable.ptr(), "close", nullptr);
  if (closed) {
    Py_DECREF(closed);
  } else {
    // Not a coroutine, or one that refuses: the acquisition's error is what the caller hears of.
    PyErr_Clear();
  }
}

}  // namespace

Coroutine under_lock(nb::object lock, nb::object awaitable) {
  try {
    co_await acquiring(lock);
  } catch (nb::python_error&) {
    close_unstarted(awaitable);
    throw;
  }
  LockHold hold(lock);
  std::optional<nb::python_error> failure;
  nb::object result;
  try {
    result = co_await std::move(awaitable);
  } catch (nb::python_error& error) {
    failure.emplace(std::move(error));
  }
  hold.release(failure);
  co_return result;
}

}  // namespace qb::grant_manager
