/*
 * Small helpers over the C API for strings, truth tests and imports, which turn a failed call into
 * nb::python_error so that callers need no null checks.
 */
#include "core/python.hpp"

#include <cctype>

#include "core/dicts.hpp"

namespace qb {

Immortal interned(const char* text) {
  PyObject* value = PyUnicode_InternFromString(text);
  if (!value) throw nb::python_error();
  return Immortal(nb::steal(value));
}

nb::object import_attr(const char* module, const char* attr) {
  return nb::module_::import_(module).attr(attr);
}

nb::str quoted(nb::handle value) {
  PyObject* text = PyObject_Repr(value.ptr());
  if (!text) throw nb::python_error();
  return nb::steal<nb::str>(text);
}

nb::str to_str(nb::handle value) {
  PyObject* text = PyObject_Str(value.ptr());
  if (!text) throw nb::python_error();
  return nb::steal<nb::str>(text);
}

namespace {

// Calls the str method itself, so a subclass cannot run code of its own here.
nb::str call_str_method(const char* method, nb::handle text) {
  // Filled under the GIL, without a C++ static guard: building the dict may
  // run the collector, which may release the GIL.
  static PyObject* methods = nullptr;
  // The reference is released on purpose: the dict serves as a cache for the life of the process.
  if (!methods) methods = new_dict().release().ptr();
  nb::str name(method);
  nb::object unbound = dict_get(methods, name);
  if (!unbound.is_valid()) {
    // Taken from str itself and called with the text as its argument, so an override in a subclass
    // is passed over.
    unbound = nb::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)).attr(name);
    dict_set(methods, name, unbound);
  }
  return nb::borrow<nb::str>(unbound(text));
}

}  // namespace

nb::str strip(nb::handle text) { return call_str_method("strip", text); }

nb::str lower(nb::handle text) { return call_str_method("lower", text); }

// The text must be a str, as its storage is read directly without a check. An empty one counts as
// blank, unlike str.isspace.
bool is_blank(nb::handle text) {
  PyObject* s = text.ptr();
  const Py_ssize_t length = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  for (Py_ssize_t i = 0; i < length; ++i) {
    if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) return false;
  }
  return true;
}

bool truthy(nb::handle value) {
  const int result = PyObject_IsTrue(value.ptr());
  // A __bool__ or __len__ that raises gives -1, which must not pass for true.
  if (result < 0) throw nb::python_error();
  return result == 1;
}

namespace {

// The suffix must already be lower case, since only the text is folded. For "a.JSON" and ".json"
// the lengths are 6 and 5, so the comparison starts at index 1.
bool ascii_tail_matches(const char* data, Py_ssize_t length, std::string_view suffix) {
  const auto size = static_cast<Py_ssize_t>(suffix.size());
  if (length < size) return false;
  const char* tail = data + (length - size);
  for (Py_ssize_t i = 0; i < size; ++i) {
    // tolower is undefined for negative values, hence the cast to unsigned char.
    if (std::tolower(static_cast<unsigned char>(tail[i])) != suffix[static_cast<size_t>(i)]) return false;
  }
  return true;
}

}  // namespace

bool ends_with_ignoring_case(nb::handle text, std::string_view suffix) {
  PyObject* s = text.ptr();
  // Plain ASCII text is compared in place, without making new strings.
  if (PyUnicode_IS_COMPACT_ASCII(s)) {
    return ascii_tail_matches(static_cast<const char*>(PyUnicode_DATA(s)), PyUnicode_GET_LENGTH(s), suffix);
  }
  nb::str folded = lower(text);
  nb::str tail(suffix.data(), suffix.size());
  // The +1 asks for a match at the end; -1 would test the start.
  const Py_ssize_t match = PyUnicode_Tailmatch(folded.ptr(), tail.ptr(), 0, PY_SSIZE_T_MAX, +1);
  if (match < 0) throw nb::python_error();
  return match == 1;
}

}  // namespace qb
