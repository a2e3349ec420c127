// Failing by value on hot paths.
//
// A C++ exception costs microseconds per throw, far more than the Python
// work around it, so paths where a Python error is an ordinary outcome (a
// refused token, a resolver with nothing to say, a rejected payload) report
// it the C-API way: the error indicator is set and a null nb::object is
// returned. A bound function that returns such a null object makes nanobind
// raise the pending error as it stands, with no C++ exception in between.
#pragma once

#include <nanobind/nanobind.h>

namespace qb {
namespace nb = nanobind;

// The "failed, error is set" result.
inline nb::object failed() { return nb::object(); }

// callable(*args) through vectorcall; null with the error set on failure.
template <typename... Args>
nb::object call_or_fail(nb::handle callable, Args... args) {
  PyObject* arguments[] = {nullptr, nb::handle(args).ptr()...};
  PyObject* result =
      PyObject_Vectorcall(callable.ptr(), arguments + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  return nb::steal(result);
}

// The truth of callable(*args): 1 or 0, or -1 with the error set.
template <typename... Args>
int call_truth(nb::handle callable, Args... args) {
  nb::object answer = call_or_fail(callable, args...);
  if (!answer.is_valid()) return -1;
  return PyObject_IsTrue(answer.ptr());
}

// Sets `type(message)` as the pending error (chained to the exception being
// handled, as PyErr_SetObject does) and answers failed().
inline nb::object fail_with(nb::handle type, nb::handle message) {
  PyErr_SetObject(type.ptr(), message.ptr());
  return failed();
}

}  // namespace qb
