// Small helpers over Python dicts and mappings used throughout the ledger.
#pragma once

#include <nanobind/nanobind.h>

#include "core/dicts.hpp"

namespace qb::tenant_ledger {
namespace nb = nanobind;

inline bool is_dict(nb::handle value) { return value.is_valid() && PyDict_Check(value.ptr()); }

// dict[key] when it is a dict, else an invalid object: levels of the mirror
// that are missing (or were replaced by something else) read as absent.
inline nb::object child_dict(nb::handle dict, nb::handle key) {
  nb::object value = dict_get(dict, key);
  return is_dict(value) ? value : nb::object();
}

// dict[key], created empty when missing.
inline nb::object child_dict_or_create(nb::handle dict, nb::handle key) {
  nb::object value = dict_get(dict, key);
  if (value.is_valid()) {
    if (!PyDict_Check(value.ptr())) throw nb::type_error("secrets mirror levels must be dicts");
    return value;
  }
  nb::dict created = new_dict();
  dict_set(dict, key, created);
  return created;
}

// The (key, value) pairs of a dict or any mapping, as a new list taken in
// one step, so code that runs while they are walked cannot disturb the walk.
inline nb::list mapping_items(nb::handle mapping, const char* what) {
  PyObject* items;
  if (PyDict_Check(mapping.ptr())) {
    items = PyDict_Items(mapping.ptr());
  } else if (PyObject_HasAttrString(mapping.ptr(), "items")) {
    items = PyMapping_Items(mapping.ptr());
  } else {
    PyErr_Format(PyExc_TypeError, "%s must be a mapping, not %.200s", what, Py_TYPE(mapping.ptr())->tp_name);
    items = nullptr;
  }
  if (!items) throw nb::python_error();
  return nb::steal<nb::list>(items);
}

// Unpacks one (key, value) pair of mapping_items.
inline std::pair<nb::handle, nb::handle> pair_of(nb::handle item) {
  if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) {
    throw nb::type_error("mapping items must be (key, value) pairs");
  }
  return {PyTuple_GET_ITEM(item.ptr(), 0), PyTuple_GET_ITEM(item.ptr(), 1)};
}

// A new list of a dict's keys.
inline nb::list dict_keys(nb::handle dict) {
  nb::list keys = nb::steal<nb::list>(PyDict_Keys(dict.ptr()));
  if (!keys.is_valid()) throw nb::python_error();
  return keys;
}

// A new list of any iterable's items, sorted by the interpreter's order
// (code points for text).
inline nb::list sorted_list(nb::handle iterable) {
  nb::list items = nb::steal<nb::list>(PySequence_List(iterable.ptr()));
  if (!items.is_valid() || PyList_Sort(items.ptr()) < 0) throw nb::python_error();
  return items;
}

}  // namespace qb::tenant_ledger
