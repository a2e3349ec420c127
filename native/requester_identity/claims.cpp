#include "requester_identity/claims.hpp"

#include "core/dicts.hpp"
#include "core/environment.hpp"
#include "core/errors.hpp"
#include "core/python.hpp"
#include "requester_identity/identity_record.hpp"
#include "requester_identity/names.hpp"

namespace qb::requester_identity {

namespace {

// dict(claims): a new plain map of the top-level entries, in their order.
nb::dict plain_copy(nb::handle claims) {
  if (!PyDict_Check(claims.ptr()) && !nb::hasattr(claims, "keys")) {
    raise(PyExc_TypeError, format("claims must be a mapping, not %s", Py_TYPE(claims.ptr())->tp_name));
  }
  nb::dict copy = new_dict();
  if (PyDict_Merge(copy.ptr(), claims.ptr(), 1) < 0) throw nb::python_error();
  return copy;
}

// claims.get(key), a strong reference; None when the key is missing.
nb::object claim(nb::handle claims, const Immortal& key) {
  nb::object value = dict_get(claims, key);
  return value.is_valid() ? value : nb::none();
}

nb::object principal_of(nb::handle claims) {
  for (const Immortal* key : {&names().sub, &names().client_id}) {
    nb::object value = claim(claims, *key);
    if (truthy(value)) return to_str(value);
  }
  return names().unknown.object();
}

bool is_text_like_bytes(nb::handle value) {
  return PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()) || PyMemoryView_Check(value.ptr());
}

// Sequences and sets of values (JSON arrays decode as lists); texts, maps,
// numbers and byte strings are not.
bool is_collection_of_values(nb::handle value) {
  PyObject* v = value.ptr();
  if (PyList_Check(v) || PyTuple_Check(v) || PyAnySet_Check(v)) return true;
  if (PyUnicode_Check(v) || PyDict_Check(v) || PyLong_Check(v) || PyFloat_Check(v) || is_text_like_bytes(value) ||
      v == Py_None) {
    return false;
  }
  return nb::isinstance(value, names().sequence_abc.get()) || nb::isinstance(value, names().set_abc.get());
}

nb::tuple scopes_of(nb::handle claims) {
  nb::object raw = claim(claims, names().scopes);
  if (raw.is_none()) raw = claim(claims, names().scope);

  nb::list scopes = new_list();
  if (PyUnicode_Check(raw.ptr())) {
    // Single spaces only: a tab or line feed stays inside its scope.
    PyObject* pieces = PyUnicode_Split(raw.ptr(), names().space.ptr(), -1);
    if (!pieces) throw nb::python_error();
    nb::list split = nb::steal<nb::list>(pieces);
    for (nb::handle piece : split) {
      if (PyUnicode_GET_LENGTH(piece.ptr()) > 0) scopes.append(piece);
    }
  } else if (is_collection_of_values(raw)) {
    for (nb::handle element : raw) {
      nb::str text = to_str(element);
      if (!is_blank(text)) scopes.append(text);
    }
  }
  return nb::tuple(scopes);
}

nb::object tenant_of(nb::handle claims) {
  nb::object value = claim(claims, names().tenant_id);
  if (value.is_none()) return value;
  return to_str(value);
}

// Splits at every run of white space or commas, dropping empty pieces: the
// same pieces as re.split(r"[\s,]+", text) without the empty ones, since the
// regular expression's \s is exactly Py_UNICODE_ISSPACE.
nb::list split_scope_list(nb::handle text) {
  PyObject* s = text.ptr();
  const Py_ssize_t length = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  nb::list pieces = new_list();
  Py_ssize_t start = 0;
  for (Py_ssize_t i = 0; i <= length; ++i) {
    const bool separator = i == length || [&] {
      const Py_UCS4 c = PyUnicode_READ(kind, data, i);
      return c == ',' || Py_UNICODE_ISSPACE(c);
    }();
    if (!separator) continue;
    if (i > start) {
      PyObject* piece = PyUnicode_Substring(s, start, i);
      if (!piece) throw nb::python_error();
      pieces.append(nb::steal(piece));
    }
    start = i + 1;
  }
  return pieces;
}

}  // namespace

nb::object build_requester_identity(nb::handle claims, nb::str auth_type) {
  nb::dict copy = plain_copy(claims);
  nb::object principal = principal_of(copy);
  nb::object tenant_id = tenant_of(copy);
  nb::tuple scopes = scopes_of(copy);
  return make_identity(std::move(principal), std::move(tenant_id), std::move(scopes), std::move(copy),
                       std::move(auth_type));
}

nb::list parse_api_key_scopes_from_env(nb::str env_var) {
  std::optional<nb::str> value = env_get(env_var);
  if (!value) return new_list();
  nb::str trimmed = strip(*value);
  if (PyUnicode_GET_LENGTH(trimmed.ptr()) == 0) return new_list();

  if (PyUnicode_READ_CHAR(trimmed.ptr(), 0) != '[') return split_scope_list(trimmed);

  // A malformed document raises the parser's own error (a ValueError).
  nb::object parsed = names().json_loads.get()(trimmed);
  if (!PyList_Check(parsed.ptr())) {
    raise(PyExc_ValueError, format("%S JSON must be an array of strings", env_var.ptr()));
  }
  nb::list scopes = new_list();
  for (nb::handle element : parsed) {
    nb::str text = strip(to_str(element));
    if (PyUnicode_GET_LENGTH(text.ptr()) > 0) scopes.append(text);
  }
  return scopes;
}

}  // namespace qb::requester_identity
