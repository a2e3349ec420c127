/*
 * Builds two Python functions that parse their own vectorcall arguments and return the coroutine
 * objects of get_bearer_token and handle_mcp_response. Each entry lists its parameters in a table,
 * has bind_arguments sort the call into slots in that order, and lets start create the coroutine
 * and turn C++ exceptions into Python ones. No self is bound to the functions, so the manager
 * arrives as args[0].
 */
#include "mcp_client/grant_manager/entries.hpp"

#include <exception>

#include "mcp_client/grant_manager/acquisition.hpp"
#include "mcp_client/grant_manager/audience.hpp"
#include "mcp_client/grant_manager/names.hpp"

namespace qb::grant_manager {

namespace {

// One row of an entry's signature. Rows that accept positions must come before keyword-only ones,
// because bind_arguments matches positional arguments to rows by index.
struct Parameter {
  const Immortal& name;
  bool keyword_only;
  // Borrowed and put in a slot without a new reference, so it must outlive the call, as Py_None
  // and Py_False do.
  PyObject* fallback;  // nullptr: required
};

bool same_name(PyObject* given, const Immortal& name) {
  // Interned names usually match by identity; the text comparison catches equal names built at run
  // time.
  return given == name.ptr() || PyUnicode_Compare(given, name.ptr()) == 0;
}

// Fills `slots` (borrowed, one per parameter after self) as the interpreter
// binds a call; false with TypeError set when the call does not fit.
template <size_t Count>
bool bind_arguments(const char* function, const Parameter (&parameters)[Count], PyObject* const* args,
                    Py_ssize_t given, PyObject* kwnames, PyObject* (&slots)[Count]) {
  Py_ssize_t positional_limit = 0;
  for (const Parameter& parameter : parameters) {
    if (!parameter.keyword_only) ++positional_limit;
  }
  // args[0] is self.
  const Py_ssize_t positional = given - 1;
  // With no arguments at all, given is 0 and this is -1, so args[0] must not be read.
  if (positional < 0) {
    PyErr_Format(PyExc_TypeError, "%s() needs a GrantManager as its first argument", function);
    return false;
  }
  if (positional > positional_limit) {
    // Both numbers include self: one stray positional to get_bearer_token reports "takes 1
    // positional arguments but 2 were given".
    PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd were given", function,
                 positional_limit + 1, given);
    return false;
  }
  // For handle_mcp_response(m, 401, www_authenticate=h), given is 2 and positional 1, so the slots
  // start as {401, null}; the keyword's value, at args[2 + 0], then fills the second.
  for (size_t i = 0; i < Count; ++i) slots[i] = static_cast<Py_ssize_t>(i) < positional ? args[1 + i] : nullptr;
  const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, k);
    size_t index = Count;
    for (size_t i = 0; i < Count; ++i) {
      if (same_name(name, parameters[i].name)) {
        index = i;
        break;
      }
    }
    if (index == Count) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, name);
      return false;
    }
    // Filled already, by position or by an earlier keyword.
    if (slots[index]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", function, name);
      return false;
    }
    slots[index] = args[given + k];
  }
  // Defaults go in only after the keywords; put in earlier, they would look like duplicates to the
  // check above.
  for (size_t i = 0; i < Count; ++i) {
    if (slots[i]) continue;
    if (!parameters[i].fallback) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument: '%U'", function, parameters[i].name.ptr());
      return false;
    }
    slots[i] = parameters[i].fallback;
  }
  return true;
}

// The coroutine object of a body, or nullptr with the error set.
template <typename Body>
PyObject* start(Body&& body) {
  // The caller is the interpreter's C code, which no C++ exception may cross; it expects nullptr
  // with an error set.
  try {
    return body().into_python().release().ptr();
  } catch (nb::python_error& error) {
    error.restore();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  }
  return nullptr;
}

PyObject* bearer_token(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  const Names& n = names();
  const Parameter parameters[] = {{n.force_refresh, true, Py_False}, {n.http_client, true, Py_None}};
  PyObject* slots[2];
  if (!bind_arguments("get_bearer_token", parameters, args, PyVectorcall_NARGS(nargsf), kwnames, slots)) {
    return nullptr;
  }
  // The coroutine can outlive this call, while args and slots are only borrowed for it, so each
  // object is passed on with a reference of its own.
  return start([&] { return get_bearer_token(nb::borrow(args[0]), nb::borrow(slots[0]), nb::borrow(slots[1])); });
}

PyObject* mcp_response(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  const Names& n = names();
  const Parameter parameters[] = {{n.status_code, false, nullptr}, {n.www_authenticate, false, nullptr}};
  PyObject* slots[2];
  if (!bind_arguments("handle_mcp_response", parameters, args, PyVectorcall_NARGS(nargsf), kwnames, slots)) {
    return nullptr;
  }
  return start([&] { return handle_mcp_response(nb::borrow(args[0]), nb::borrow(slots[0]), nb::borrow(slots[1])); });
}

// The cast passes through a generic function pointer because the real signature differs from
// PyCFunction; the METH_ flags tell the interpreter how to call it.
PyMethodDef bearer_token_def = {"get_bearer_token", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bearer_token)),
                                METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef mcp_response_def = {"handle_mcp_response",
                                reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(mcp_response)),
                                METH_FASTCALL | METH_KEYWORDS, nullptr};

// The function object keeps a pointer to the definition, which must therefore have static
// lifetime.
nb::object function_of(PyMethodDef& definition) {
  PyObject* function = PyCFunction_NewEx(&definition, nullptr, nullptr);
  if (!function) throw nb::python_error();
  return nb::steal(function);
}

}  // namespace

nb::object get_bearer_token_entry() { return function_of(bearer_token_def); }

nb::object handle_mcp_response_entry() { return function_of(mcp_response_def); }

}  // namespace qb::grant_manager
