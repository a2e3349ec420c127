// What the runtime's objects show in repr(): their settings and sizes, never
// a secret they hold.
//
// A repr formats the caller's objects (a tenant id that is a str subclass, a
// secret name with a __repr__ of its own), and their code may come back to
// the object being shown: hold what you format, and guard the repr with
// ReprGuard so that such a cycle prints "Name(...)" instead of recursing.
#pragma once

#include <vector>

#include <nanobind/nanobind.h>

namespace qb {
namespace nb = nanobind;

// Py_ReprEnter/Py_ReprLeave around one repr of `self`.
class ReprGuard {
 public:
  explicit ReprGuard(nb::handle self) : self_(self) {
    status_ = Py_ReprEnter(self.ptr());
    if (status_ < 0) throw nb::python_error();
  }
  ~ReprGuard() {
    if (status_ == 0) Py_ReprLeave(self_.ptr());
  }
  ReprGuard(const ReprGuard&) = delete;
  ReprGuard& operator=(const ReprGuard&) = delete;

  // The object's repr is already being computed further up this thread.
  bool recursive() const { return status_ > 0; }

 private:
  nb::handle self_;
  int status_;
};

// The Python object of a bound C++ instance, for a repr whose binding
// receives the C++ object.
template <typename T>
nb::object instance_of(const T& value) {
  nb::object self = nb::find(value);
  if (!self.is_valid()) throw nb::type_error("repr() of an object that Python does not hold");
  return self;
}

// type(value).__name__: the class a repr names, a subclass's own included.
nb::str class_name(nb::handle value);

// type(value).__name__, or "None" for None: how a repr names a collaborator
// (a secret or auth provider) without showing what that one holds.
nb::str class_name_or_none(nb::handle value);

// One `label=value` entry of a repr: the value shown by its repr, or, for a
// text made for showing (a class name, a marker), as it is.
struct ReprEntry {
  const char* label;
  nb::object value;
  bool as_is = false;
};

// "Name(label=value, ...)" with the class's own name.
nb::str entries_repr(nb::handle self, const std::vector<ReprEntry>& entries);

// "Name(...)", what a repr shows when it meets itself again.
nb::str recursive_repr(nb::handle self);

}  // namespace qb
