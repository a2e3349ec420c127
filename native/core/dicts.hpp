// Operations on plain dicts that raise the pending Python error on failure.
#pragma once

#include <nanobind/nanobind.h>

#include "core/python.hpp"

namespace qb {
namespace nb = nanobind;

// A new reference to dict[key], or an invalid object when the key is absent.
inline nb::object dict_get(nb::handle dict, nb::handle key) {
  PyObject* value = PyDict_GetItemWithError(dict.ptr(), key.ptr());
  if (!value) {
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::object();
  }
  return nb::borrow(value);
}

inline bool dict_contains(nb::handle dict, nb::handle key) {
  const int found = PyDict_Contains(dict.ptr(), key.ptr());
  if (found < 0) throw nb::python_error();
  return found == 1;
}

inline void dict_set(nb::handle dict, nb::handle key, nb::handle value) {
  if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

inline void dict_set(nb::handle dict, const Immortal& key, nb::handle value) { dict_set(dict, key.get(), value); }

// Removes dict[key] and returns it; an invalid object when it was absent.
inline nb::object dict_pop(nb::handle dict, nb::handle key) {
  nb::object value = dict_get(dict, key);
  if (value.is_valid() && PyDict_DelItem(dict.ptr(), key.ptr()) < 0) throw nb::python_error();
  return value;
}

}  // namespace qb
