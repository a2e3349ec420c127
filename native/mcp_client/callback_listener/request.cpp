/*
 * Turns the text of a redirect into values: it normalises the expected path and reduces a query
 * string to an AuthorizationCallback holding one value or None for each field.
 */
#include "mcp_client/callback_listener/request.hpp"

#include "core/python.hpp"
#include "mcp_client/callback_listener/names.hpp"
#include "mcp_client/callback_listener/records.hpp"

namespace qb::callback_listener {

nb::str normalize_path(nb::str path) {
  nb::str trimmed = strip(path);
  const Py_ssize_t length = PyUnicode_GET_LENGTH(trimmed.ptr());
  // Tested before the first character is read, since an empty string has none.
  if (length == 0) return nb::borrow<nb::str>(names().default_path.get());
  if (PyUnicode_READ_CHAR(trimmed.ptr(), 0) == '/') return trimmed;
  PyObject* prefixed = PyUnicode_Concat(nb::str("/").ptr(), trimmed.ptr());
  if (!prefixed) throw nb::python_error();
  return nb::steal<nb::str>(prefixed);
}

// Needs only a `get` method on `qs`, and a missing key and an empty list both give None.
nb::object first_value(nb::handle qs, nb::handle key) {
  nb::object values = qs.attr(names().get.get())(key);
  if (values.is_none() || !truthy(values)) return nb::none();
  PyObject* value = PyObject_GetItem(values.ptr(), nb::int_(0).ptr());
  if (!value) throw nb::python_error();
  return nb::steal(value);
}

// For example, "code=a&code=b&state=" gives code "a" and None for the other three.
nb::object callback_from_query(nb::handle query) {
  const Names& n = names();
  // parse_qs keeps only pairs with a non-empty value and decodes "+" and
  // percent escapes as UTF-8 with replacement, which is the redirect's form.
  nb::object qs = n.parse_qs.get()(query);
  return make_authorization_callback(first_value(qs, n.code.get()), first_value(qs, n.state.get()),
                                     first_value(qs, n.error.get()), first_value(qs, n.error_description.get()));
}

}  // namespace qb::callback_listener
