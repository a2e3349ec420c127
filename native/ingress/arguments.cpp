#include "ingress/arguments.hpp"

#include <optional>

#include "core/dicts.hpp"
#include "core/errors.hpp"
#include "core/fallible.hpp"
#include "core/python.hpp"

namespace qb::ingress {

Names& names() {
  static Names instance;
  return instance;
}

namespace {

// metas.get(action): a dict is read directly, any other mapping through its
// own `get`. Null with the error set when the lookup fails.
nb::object lookup(nb::handle metas, nb::handle action) {
  if (PyDict_CheckExact(metas.ptr())) {
    nb::object found = dict_get(metas, action);
    return found.is_valid() ? found : nb::none();
  }
  return nb::steal(PyObject_CallMethodOneArg(metas.ptr(), names().get.ptr(), action.ptr()));
}

// The "action" entry, or nothing when the payload has none.
std::optional<nb::object> action_entry(nb::handle payload) {
  PyObject* p = payload.ptr();
  if (PyDict_CheckExact(p)) {
    nb::object found = dict_get(payload, names().action);
    if (!found.is_valid()) return std::nullopt;
    return found;
  }
  // A dict subclass answers through its own protocol, as `in` and `[]` would.
  const int present = PySequence_Contains(p, names().action.ptr());
  if (present < 0) throw nb::python_error();
  if (!present) return std::nullopt;
  PyObject* value = PyObject_GetItem(p, names().action.ptr());
  if (!value) throw nb::python_error();
  return nb::steal(value);
}

}  // namespace

nb::object normalize_mcp_tool_arguments(nb::handle connector, nb::str action, nb::dict arguments) {
  // Top-level entries are copied; nested values stay shared with `arguments`.
  nb::object copy = nb::steal(PyDict_Copy(arguments.ptr()));
  if (!copy.is_valid()) return failed();

  const int is_connector = PyObject_IsInstance(connector.ptr(), names().base_connector.ptr());
  if (is_connector < 0) return failed();
  if (!is_connector) return copy;

  // The connector's own errors travel to the caller as raised, without a C++
  // throw on the way (core/fallible.hpp).
  PyObject* connector_class = reinterpret_cast<PyObject*>(Py_TYPE(connector.ptr()));
  nb::object metas = nb::steal(PyObject_CallMethodNoArgs(connector_class, names().sdk_action_metas.ptr()));
  if (!metas.is_valid()) return failed();
  nb::object meta = lookup(metas, action);
  if (!meta.is_valid()) return failed();
  if (meta.is_none()) return copy;
  nb::object normalize = nb::steal(PyObject_GetAttr(meta.ptr(), names().mcp_normalize.ptr()));
  if (!normalize.is_valid()) return failed();
  if (normalize.is_none()) return copy;
  // It rewrites the copy in place; its answer is not used.
  if (!call_or_fail(normalize, copy).is_valid()) return failed();
  return copy;
}

nb::object enforce_authoritative_action(nb::dict payload, nb::str authoritative_action) {
  std::optional<nb::object> raw = action_entry(payload);
  if (!raw || raw->is_none()) return nb::none();
  const bool is_text = PyUnicode_Check(raw->ptr());
  if (is_text && is_blank(*raw)) return nb::none();

  nb::str compared = is_text ? strip(*raw) : to_str(*raw);
  // Code point by code point, whatever __eq__ a str subclass may define.
  if (PyUnicode_Compare(compared.ptr(), authoritative_action.ptr()) == 0) return nb::none();
  if (PyErr_Occurred()) throw nb::python_error();
  // A refused payload is an ordinary answer: reported without a C++ throw.
  return fail_with(PyExc_ValueError, format("Payload 'action' %R does not match the invoked route or tool action %R.",
                                 raw->ptr(), authoritative_action.ptr()));
}

}  // namespace qb::ingress
