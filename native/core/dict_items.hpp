// Walking a dict's entries while Python code runs for each of them.
//
// PyDict_Next hands out borrowed references, and the code run for one entry
// (a __str__, __format__, __eq__ or __hash__) may change the dict and free
// the very key or value being worked on. for_each_item keeps both alive while
// `body` runs and, as `for key, value in mapping.items()` does, stops with
// RuntimeError when the dict has changed size meanwhile. The dict itself is
// held too, since `body` may drop every other reference to it. Anything but
// an exact dict (a subclass, another mapping) is walked through its own
// items().
#pragma once

#include <nanobind/nanobind.h>

namespace qb {
namespace nb = nanobind;

// Calls body(key, value) (both nb::object) for each entry of `mapping`.
template <typename Body>
void for_each_item(nb::handle mapping, Body&& body) {
  nb::object held = nb::borrow(mapping);
  PyObject* items = held.ptr();
  if (!PyDict_CheckExact(items)) {
    nb::object entries = held.attr("items")();
    for (nb::handle entry : entries) {
      nb::object pair = nb::steal(PySequence_Tuple(entry.ptr()));
      if (!pair) throw nb::python_error();
      if (const Py_ssize_t count = PyTuple_GET_SIZE(pair.ptr()); count != 2) {
        if (count < 2) {
          PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", count);
        } else {
          PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        }
        throw nb::python_error();
      }
      body(nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1)));
    }
    return;
  }
  const Py_ssize_t size = PyDict_GET_SIZE(items);
  Py_ssize_t position = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(items, &position, &key, &value)) {
    body(nb::borrow(key), nb::borrow(value));
    if (PyDict_GET_SIZE(items) != size) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      throw nb::python_error();
    }
  }
}

}  // namespace qb
