// obj.name(*args) as one call, without a bound-method object.
//
// Besides saving an allocation, this matters in a coroutine body: in
// `co_await obj.attr("m")()` the bound method (and so `obj`) stays in the
// frame, unseen by the garbage collector, until the body resumes, while
// `co_await call_method(obj, name)` leaves nothing behind but the awaitable,
// which the bridge takes over.
#pragma once

#include <nanobind/nanobind.h>

namespace qb {
namespace nb = nanobind;

template <typename... Args>
nb::object call_method(nb::handle object, nb::handle name, const Args&... args) {
  PyObject* call[] = {object.ptr(), nb::handle(args).ptr()...};
  PyObject* result = PyObject_VectorcallMethod(name.ptr(), call, 1 + sizeof...(Args), nullptr);
  if (!result) throw nb::python_error();
  return nb::steal(result);
}

}  // namespace qb
