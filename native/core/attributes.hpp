// Optional attributes, read as the interpreter's getattr(obj, name, default).
//
// nb::getattr with a default swallows every error of the lookup, a property
// that raises KeyError or a KeyboardInterrupt included; Python gives the
// default only for AttributeError and lets everything else through.
//
// A missing attribute is answered without raising where the interpreter can:
// a raised and cleared AttributeError costs more than the lookup itself (an
// IPv4 address asked for `ipv4_mapped`, say). Classes with their own
// __getattr__ still raise inside; the answer is the same either way.
#pragma once

#include <nanobind/nanobind.h>

namespace qb {
namespace nb = nanobind;

// getattr(object, name), or an invalid object when it has no such attribute.
inline nb::object optional_attr(nb::handle object, nb::handle name) {
  PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  const int found = PyObject_GetOptionalAttr(object.ptr(), name.ptr(), &value);
#else
  const int found = _PyObject_LookupAttr(object.ptr(), name.ptr(), &value);
#endif
  if (found < 0) throw nb::python_error();
  return nb::steal(value);
}

inline nb::object getattr_or(nb::handle object, nb::handle name, nb::handle fallback) {
  nb::object value = optional_attr(object, name);
  return value.is_valid() ? value : nb::borrow(fallback);
}

}  // namespace qb
