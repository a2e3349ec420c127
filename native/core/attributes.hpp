// Optional attributes, read as the interpreter's getattr(obj, name, default).
//
// nb::getattr with a default swallows every error of the lookup, a property
// that raises KeyError or a KeyboardInterrupt included; Python gives the
// default only for AttributeError and lets everything else through.
#pragma once

#include <nanobind/nanobind.h>

namespace qb {
namespace nb = nanobind;

inline nb::object getattr_or(nb::handle object, nb::handle name, nb::handle fallback) {
  PyObject* value = PyObject_GetAttr(object.ptr(), name.ptr());
  if (value) return nb::steal(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  return nb::borrow(fallback);
}

}  // namespace qb
