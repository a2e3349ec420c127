/*
 * Formats labelled values one by one into str parts, joins those with commas and puts the class
 * name in front; an empty list gives Name().
 */
#include "core/repr.hpp"

#include "core/python.hpp"

namespace qb {

nb::str class_name(nb::handle value) {
  PyObject* name = PyType_GetName(Py_TYPE(value.ptr()));
  if (!name) throw nb::python_error();
  return nb::steal<nb::str>(name);
}

nb::str class_name_or_none(nb::handle value) { return value.is_none() ? nb::str("None") : class_name(value); }

nb::str entries_repr(nb::handle self, const std::vector<ReprEntry>& entries) {
  nb::list parts = new_list();
  for (const ReprEntry& entry : entries) {
    // %S takes str() and %R takes repr(): the text abc prints as label=abc when as_is is set and
    // as label='abc' otherwise.
    parts.append(entry.as_is ? format("%s=%S", entry.label, entry.value.ptr())
                             : format("%s=%R", entry.label, entry.value.ptr()));
  }
  nb::object joined = nb::steal(PyUnicode_Join(nb::str(", ").ptr(), parts.ptr()));
  if (!joined.is_valid()) throw nb::python_error();
  return format("%U(%U)", class_name(self).ptr(), joined.ptr());
}

nb::str recursive_repr(nb::handle self) { return format("%U(...)", class_name(self).ptr()); }

}  // namespace qb
