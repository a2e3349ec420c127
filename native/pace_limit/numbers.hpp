// float() and operator.index() of caller values, raising as the interpreter does.
#pragma once

#include <nanobind/nanobind.h>

namespace qb::pace_limit {
namespace nb = nanobind;

// float(value): an exact float.
inline nb::object to_float(nb::handle value) {
  nb::object converted = nb::steal(PyNumber_Float(value.ptr()));
  if (!converted.is_valid()) throw nb::python_error();
  return converted;
}

inline double float_value(nb::handle value) { return PyFloat_AS_DOUBLE(to_float(value).ptr()); }

// operator.index(value): an exact int.
inline nb::object to_index(nb::handle value) {
  nb::object index = nb::steal(PyNumber_Index(value.ptr()));
  if (!index.is_valid()) throw nb::python_error();
  return index;
}

}  // namespace qb::pace_limit
