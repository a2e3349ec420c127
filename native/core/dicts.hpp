// Operations on plain dicts that raise the pending Python error on failure.
//
// The rule of the native layer: never hold a borrowed reference across
// anything that can run Python code. A lookup runs code whenever a key in its
// probe sequence is not an exact str (a subclass's __eq__ or __hash__, any
// other object's __eq__), and so do comparisons, truth tests, str()/repr(),
// iteration, callbacks and any allocation that may start a collection (whose
// finalisers are arbitrary code). That code may call back into the object
// being worked on (its locks are re-entrant) and drop or rebuild the dict
// that a borrowed pointer points into, or the dict being searched itself.
// So: own what you keep (nb::object, nb::borrow), and look an entry up again
// after such a call instead of trusting an earlier answer.
//
// Every helper here holds the dict itself for the duration of the call: the
// interpreter's own lookup reads the dict again after each key comparison,
// and a caller's only reference may be one that the comparison drops.
#pragma once

#include <nanobind/nanobind.h>

#include "core/python.hpp"

namespace qb {
namespace nb = nanobind;

// A new reference to dict[key], or an invalid object when the key is absent.
inline nb::object dict_get(nb::handle dict, nb::handle key) {
  nb::object held = nb::borrow(dict);
  PyObject* value = PyDict_GetItemWithError(held.ptr(), key.ptr());
  if (!value) {
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::object();
  }
  return nb::borrow(value);
}

inline nb::object dict_get(nb::handle dict, const Immortal& key) { return dict_get(dict, key.get()); }

inline bool dict_contains(nb::handle dict, nb::handle key) {
  nb::object held = nb::borrow(dict);
  const int found = PyDict_Contains(held.ptr(), key.ptr());
  if (found < 0) throw nb::python_error();
  return found == 1;
}

inline bool dict_contains(nb::handle dict, const Immortal& key) { return dict_contains(dict, key.get()); }

inline void dict_set(nb::handle dict, nb::handle key, nb::handle value) {
  nb::object held = nb::borrow(dict);
  if (PyDict_SetItem(held.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

inline void dict_set(nb::handle dict, const Immortal& key, nb::handle value) { dict_set(dict, key.get(), value); }

// Removes dict[key]; false when it was absent.
inline bool dict_del(nb::handle dict, nb::handle key) {
  nb::object held = nb::borrow(dict);
  if (PyDict_DelItem(held.ptr(), key.ptr()) == 0) return true;
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
  PyErr_Clear();
  return false;
}

// Removes dict[key] and returns it; an invalid object when it was absent.
// The lookup and the removal are two steps, so code run by the second may
// have replaced the entry: what comes back is what stood there first.
inline nb::object dict_pop(nb::handle dict, nb::handle key) {
  nb::object held = nb::borrow(dict);
  nb::object value = dict_get(held, key);
  if (value.is_valid()) dict_del(held, key);
  return value;
}

// A module global as a function body would read it at call time: the
// current value of `name` in the module's namespace (applications and tests
// may replace it), or NameError.
inline nb::object module_global(nb::handle namespace_, const Immortal& name) {
  nb::object value = dict_get(namespace_, name);
  if (value.is_valid()) return value;
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
  throw nb::python_error();
}

}  // namespace qb
