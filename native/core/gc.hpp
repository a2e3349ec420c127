// Garbage-collector support for nanobind classes that hold Python references.
//
// A class opts in with `nb::type_slots(qb::gc_slots<T>())`, where T provides
//   template <typename Visit> int visit_references(Visit&& visit) const;
//   void clear_references();
// visit_references calls visit(handle) for every reference it holds and
// returns the first non-zero result.
#pragma once

#include <nanobind/nanobind.h>

namespace qb {
namespace nb = nanobind;

// Visits each field that holds a reference, stopping at the first non-zero
// result: the body of a typical visit_references.
template <typename Visit, typename... Fields>
int visit_fields(Visit&& visit, const Fields&... fields) {
  int result = 0;
  ((result = result != 0 ? result : (fields.is_valid() ? visit(fields) : 0)), ...);
  return result;
}

// Drops every field's reference: the body of a typical clear_references.
template <typename... Fields>
void reset_fields(Fields&... fields) {
  (fields.reset(), ...);
}

template <typename T>
int traverse_instance(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  const T* instance = nb::inst_ptr<T>(self);
  return instance->visit_references([&](nb::handle reference) -> int {
    Py_VISIT(reference.ptr());
    return 0;
  });
}

template <typename T>
int clear_instance(PyObject* self) {
  if (nb::inst_ready(self)) nb::inst_ptr<T>(self)->clear_references();
  return 0;
}

template <typename T>
PyType_Slot* gc_slots() {
  static PyType_Slot slots[] = {
      {Py_tp_traverse, reinterpret_cast<void*>(&traverse_instance<T>)},
      {Py_tp_clear, reinterpret_cast<void*>(&clear_instance<T>)},
      {0, nullptr},
  };
  return slots;
}

}  // namespace qb
