// Calls with keyword arguments through vectorcall, and the manager's fields
// read safely.
#pragma once

#include <initializer_list>

#include <nanobind/nanobind.h>

#include "core/python.hpp"

namespace qb::grant_manager {
namespace nb = nanobind;

struct Keyword {
  const Immortal& name;
  nb::handle value;
};

// callable(*positional, **keywords), the keywords passed in the given order.
nb::object call(nb::handle callable, std::initializer_list<nb::handle> positional,
                std::initializer_list<Keyword> keywords = {});

// A field's value; None for a field that the collector has cleared.
inline nb::object value_of(const nb::object& field) { return field.is_valid() ? field : nb::none(); }

// getattr(object, name)
inline nb::object attr(nb::handle object, const Immortal& name) {
  PyObject* value = PyObject_GetAttr(object.ptr(), name.ptr());
  if (!value) throw nb::python_error();
  return nb::steal(value);
}

// The truth of `left <op> right` (Py_EQ, Py_NE, ...), as the interpreter
// answers an `==` or `!=` in an `if`.
inline bool compare(nb::handle left, nb::handle right, int op) {
  PyObject* answer = PyObject_RichCompare(left.ptr(), right.ptr(), op);
  if (!answer) throw nb::python_error();
  return truthy(nb::steal(answer));
}

// Raises `type(message)`, with no link to an exception handled further out.
[[noreturn]] void raise_fresh(nb::handle type, nb::handle message);

}  // namespace qb::grant_manager
