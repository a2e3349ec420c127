#include "core/repr.hpp"

#include "core/python.hpp"

namespace qb {

nb::str class_name(nb::handle value) {
  PyObject* name = PyType_GetName(Py_TYPE(value.ptr()));
  if (!name) throw nb::python_error();
  return nb::steal<nb::str>(name);
}

nb::str class_name_or_none(nb::handle value) { return value.is_none() ? nb::str("None") : class_name(value); }

nb::str recursive_repr(nb::handle self) { return format("%U(...)", class_name(self).ptr()); }

}  // namespace qb
