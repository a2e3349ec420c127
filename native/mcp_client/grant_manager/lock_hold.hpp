// The manager's asyncio lock, held by a coroutine body from its acquisition
// to every way out: `async with lock:` spelled out for a C++ body (under_lock
// below is the whole statement around one awaitable).
//
//   co_await acquiring(lock);
//   LockHold hold(lock);
//   std::optional<nb::python_error> failure;
//   try { ... co_await ... } catch (nb::python_error& error) { failure.emplace(std::move(error)); }
//   hold.release(failure);   // releases; rethrows the block's failure
//
// A body that never reaches release() (closed, or destroyed by the
// collector while it waits) releases the lock as its frame is destroyed, as
// a Python coroutine's `async with` does when it is closed. The lock must be
// an argument of the body, so the collector sees it for the body's life.
#pragma once

#include <optional>
#include <utility>

#include <nanobind/nanobind.h>

#include "core/coroutine.hpp"
#include "core/exception_context.hpp"

namespace qb::grant_manager {
namespace nb = nanobind;

// The awaitable of lock.acquire(), made outside the body so that no
// temporary of the call waits, unseen, in its frame.
inline nb::object acquiring(nb::handle lock) {
  PyObject* awaitable = PyObject_CallMethod(lock.ptr(), "acquire", nullptr);
  if (!awaitable) throw nb::python_error();
  return nb::steal(awaitable);
}

class LockHold {
 public:
  explicit LockHold(nb::handle lock) : lock_(lock) {}
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;

  // lock.release(); an error it raises has the block's failure as its
  // context and replaces it. Otherwise the failure, if any, is rethrown.
  void release(std::optional<nb::python_error>& failure) {
    held_ = false;
    if (!failure) {
      release_now();
      return;
    }
    {
      HandlingException handling(failure->value());
      release_now();
    }
    nb::python_error pending = std::move(*failure);
    failure.reset();
    throw pending;
  }

  ~LockHold() {
    if (!held_) return;
    // The frame is going away without its block finishing: nothing can be
    // reported to a caller, and the collector may have cleared the lock's
    // own state already.
    PyObject* pending = PyErr_GetRaisedException();
    PyObject* released = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    if (released) {
      Py_DECREF(released);
    } else {
      PyErr_Clear();
    }
    PyErr_SetRaisedException(pending);
  }

 private:
  void release_now() { lock_.attr("release")(); }

  nb::handle lock_;
  bool held_ = true;
};

// `async with lock: return await awaitable`. An awaitable that never runs,
// because the lock could not be taken, is closed, so an unstarted coroutine
// leaves no "never awaited" warning.
Coroutine under_lock(nb::object lock, nb::object awaitable);

}  // namespace qb::grant_manager
