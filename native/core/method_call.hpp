// obj.name(*args) as one call, without a bound-method object.
//
// nanobind calls `obj.attr(name)(args...)` the same way, so the two are
// equivalent; this form takes plain handles and says at the call site that no
// attribute object is made. In a coroutine body that matters: `co_await
// call_method(obj, name)` leaves nothing behind but the awaitable, which the
// bridge takes over, while a form that fetches the attribute first, such as
// `co_await call(obj.attr("m"), x)`, keeps the bound method (and so `obj`) in
// the frame, unseen by the garbage collector, until the body resumes.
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
