// The ledger mutex: the module's `_lock`, a threading.RLock, so Python
// callers can hold it too. Its acquire waits with the GIL released, so a
// thread that holds it may run Python code without risk of deadlock.
#pragma once

#include <nanobind/nanobind.h>

#include "tenant_ledger/state.hpp"

namespace qb::tenant_ledger {

class LedgerLock {
 public:
  LedgerLock() {
    PyObject* result = PyObject_CallNoArgs(state().lock_acquire.ptr());
    if (!result) throw nb::python_error();
    Py_DECREF(result);
  }

  ~LedgerLock() {
    // Releasing must not disturb an error that is on its way out.
    PyObject* pending = PyErr_GetRaisedException();
    PyObject* result = PyObject_CallNoArgs(state().lock_release.ptr());
    if (result) {
      Py_DECREF(result);
    } else {
      PyErr_WriteUnraisable(state().lock.ptr());
    }
    PyErr_SetRaisedException(pending);
  }

  LedgerLock(const LedgerLock&) = delete;
  LedgerLock& operator=(const LedgerLock&) = delete;
};

}  // namespace qb::tenant_ledger
