/*
 * Builds the flat argument array and the keyword-name tuple that a vectorcall takes, and raises
 * exceptions without implicit context.
 */
#include "mcp_client/grant_manager/calls.hpp"

#include <vector>

namespace qb::grant_manager {

nb::object call(nb::handle callable, std::initializer_list<nb::handle> positional,
                std::initializer_list<Keyword> keywords) {
  // The pointers are borrowed: the caller's handles must keep each argument alive until the call
  // returns.
  std::vector<PyObject*> arguments;
  arguments.reserve(1 + positional.size() + keywords.size());
  arguments.push_back(nullptr);  // room for PY_VECTORCALL_ARGUMENTS_OFFSET
  for (nb::handle value : positional) arguments.push_back(value.ptr());
  nb::object names;
  if (keywords.size() > 0) {
    names = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
    if (!names) throw nb::python_error();
    Py_ssize_t index = 0;
    for (const Keyword& keyword : keywords) {
      PyTuple_SET_ITEM(names.ptr(), index++, Py_NewRef(keyword.name.ptr()));
      arguments.push_back(keyword.value.ptr());
    }
  }
  // The count covers positional arguments only. For f(a, k=b) the array is [null, a, b], the count
  // 1 and the names ("k",).
  PyObject* result = PyObject_Vectorcall(callable.ptr(), arguments.data() + 1,
                                         positional.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr());
  if (!result) throw nb::python_error();
  return nb::steal(result);
}

void raise_fresh(nb::handle type, nb::handle message) {
  nb::object error = nb::borrow(type)(message);
  // Sets the exception as it is, whereas PyErr_SetObject would attach the one being handled as its
  // context.
  PyErr_SetRaisedException(error.release().ptr());
  throw nb::python_error();
}

}  // namespace qb::grant_manager
