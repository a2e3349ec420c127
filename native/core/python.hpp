// Python semantics, through the interpreter's own operations.
//
// Most of these run Python code (a subclass's __str__, __eq__, __hash__),
// and such code may call back into whatever the caller is working on: hold
// what you keep across them, as core/dicts.hpp explains.
#pragma once

#include <nanobind/nanobind.h>

namespace qb {
namespace nb = nanobind;

// A reference that lives as long as the process: module-level state such as
// interned keys or cached callables. Never released, so it is safe to touch
// from destructors that run during interpreter shutdown.
class Immortal {
 public:
  Immortal() = default;
  explicit Immortal(nb::object value) : ptr_(value.release().ptr()) {}
  nb::handle get() const { return ptr_; }
  PyObject* ptr() const { return ptr_; }
  nb::object object() const { return nb::borrow(ptr_); }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  PyObject* ptr_ = nullptr;
};

// An interned text, for keys that are looked up on every call.
Immortal interned(const char* text);

// `import module; module.attr`, resolved now.
nb::object import_attr(const char* module, const char* attr);

// The quoted form used in messages: repr() of a text (or a number).
nb::str quoted(nb::handle value);

// str(value) and str.strip()/str.lower() of a text.
nb::str to_str(nb::handle value);
nb::str strip(nb::handle text);
nb::str lower(nb::handle text);

// True when `text` (a str) is empty after str.strip(): every code point is
// white space as the interpreter counts it (Py_UNICODE_ISSPACE), no copy.
bool is_blank(nb::handle text);

// The interpreter's truth value of an object.
bool truthy(nb::handle value);

// `text` ends with the ASCII `suffix`, ignoring case. ASCII text is compared
// in place; other text goes through str.lower() first, as the interpreter
// would do it.
bool ends_with_ignoring_case(nb::handle text, std::string_view suffix);

// Throws the pending Python error. Under allocation failure a few of the
// interpreter's calls (PyType_FromSpec among them) return NULL with no error
// set, and nanobind aborts the process on a python_error with nothing
// pending; such a failure raises MemoryError instead.
[[noreturn]] inline void raise_pending() {
  if (!PyErr_Occurred()) PyErr_NoMemory();
  throw nb::python_error();
}

// A new reference from the C API, or the pending error raised.
template <typename T = nb::object>
T checked(PyObject* result) {
  if (!result) raise_pending();
  return nb::steal<T>(result);
}

// A new empty dict, list or set. nanobind's default constructors do not
// check the allocation, so a failed one would hand on a null object; these
// raise the MemoryError instead.
inline nb::dict new_dict() { return checked<nb::dict>(PyDict_New()); }
inline nb::list new_list() { return checked<nb::list>(PyList_New(0)); }
inline nb::set new_set() { return checked<nb::set>(PySet_New(nullptr)); }

// Builds a str from a printf-style format with %R/%S/%U as in
// PyUnicode_FromFormat.
template <typename... Args>
nb::str format(const char* fmt, Args... args) {
  PyObject* text = PyUnicode_FromFormat(fmt, args...);
  if (!text) throw nb::python_error();
  return nb::steal<nb::str>(text);
}

}  // namespace qb
