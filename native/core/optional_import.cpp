/*
 * Imports modules and names through the C API, with failures thrown as nb::python_error.
 */
#include "core/optional_import.hpp"

namespace qb {

nb::object import_module(const char* name) {
  PyObject* module = PyImport_ImportModule(name);
  if (!module) throw nb::python_error();
  return nb::steal(module);
}

nb::object import_from(const char* module, const char* name) {
  // A non-empty fromlist makes the import return a.b rather than a, and also load `name` if it is
  // a submodule.
  nb::object fromlist = nb::make_tuple(nb::str(name));
  PyObject* imported = PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.ptr(), 0);
  if (!imported) throw nb::python_error();
  nb::object package = nb::steal(imported);
  PyObject* value = PyObject_GetAttrString(package.ptr(), name);
  if (value) return nb::steal(value);
  // Only a missing name becomes ImportError, the type guarded_import looks for.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
  throw nb::python_error();
}

}  // namespace qb
