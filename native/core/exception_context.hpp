// Running code "inside an except block" from C++.
//
// Python attaches the exception being handled as __context__ of any exception
// raised meanwhile. C++ code that catches a Python error and goes on calling
// Python code (or raising) does not get that for free: this scope makes the
// caught error the handled exception for its lifetime, so every error raised
// inside it chains exactly as it would in Python, and puts back what the
// thread's current exception slot held before when it ends.
//
// The slot is read and written directly: PyErr_GetHandledException answers
// the topmost handled exception of any frame below, and writing that back
// would leave a stale reference in a coroutine's own slot.
#pragma once

#include <nanobind/nanobind.h>

namespace qb {
namespace nb = nanobind;

class HandlingException {
 public:
  explicit HandlingException(nb::handle error) : slot_(PyThreadState_Get()->exc_info) {
    previous_ = slot_->exc_value;
    slot_->exc_value = Py_NewRef(error.ptr());
  }
  ~HandlingException() { Py_XSETREF(slot_->exc_value, previous_); }
  HandlingException(const HandlingException&) = delete;
  HandlingException& operator=(const HandlingException&) = delete;

 private:
  _PyErr_StackItem* slot_;
  PyObject* previous_;
};

}  // namespace qb
