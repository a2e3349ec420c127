#include "core/errors.hpp"

#include <string>

namespace qb {

nb::object new_exception(nb::module_& module, const char* name, nb::handle base, const char* doc) {
  const std::string qualified = std::string(nb::borrow<nb::str>(module.attr("__name__")).c_str()) + "." + name;
  PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base.ptr(), nullptr);
  if (!type) throw nb::python_error();
  nb::object result = nb::steal(type);
  module.attr(name) = result;
  return result;
}

void raise(nb::handle type, nb::handle message) {
  PyErr_SetObject(type.ptr(), message.ptr());
  throw nb::python_error();
}

void raise(nb::handle type, const char* message) {
  PyErr_SetString(type.ptr(), message);
  throw nb::python_error();
}

void raise_from(nb::python_error& error, nb::handle type, nb::handle message) {
  nb::object instance = nb::borrow(type)(message);
  nb::object cause = nb::borrow(error.value());
  PyException_SetCause(instance.ptr(), cause.inc_ref().ptr());
  PyException_SetContext(instance.ptr(), cause.inc_ref().ptr());
  PyErr_SetObject(type.ptr(), instance.ptr());
  throw nb::python_error();
}

}  // namespace qb
