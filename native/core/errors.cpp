#include "core/errors.hpp"

#include <string>

#include "core/chaining.hpp"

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
  // Raised as is: PyErr_SetObject would replace the context with an error
  // that the caller is handling further out.
  raise_while_handling(error, type, message, Chain::cause);
}

}  // namespace qb
