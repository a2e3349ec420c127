// Python classes built at module load, for classes that must derive from a
// Python class (logging.Filter, an interface of the platform) while their
// methods run in C++.
//
// A method is a nanobind function created with nb::is_method(): it binds to
// the instance like a Python function does (and, being a method descriptor,
// costs no bound-method object on `obj.method(...)` calls).
#pragma once

#include <initializer_list>
#include <utility>

#include <nanobind/nanobind.h>

namespace qb {
namespace nb = nanobind;

struct ClassMember {
  const char* name;
  nb::object value;
};

// `class <name>(*bases)` with the given members, created through type() so
// it is an ordinary heap type of the interpreter, and bound on `module`.
// `bases` is a class or a tuple of classes.
nb::object new_python_class(nb::module_& module, const char* name, nb::handle bases, const char* doc,
                            std::initializer_list<ClassMember> members);

// A C++ callable as an instance method: `self` is its first parameter.
template <typename Func, typename... Extra>
nb::object method(const char* name, Func&& func, const Extra&... extra) {
  return nb::cpp_function(std::forward<Func>(func), nb::name(name), nb::is_method(), extra...);
}

}  // namespace qb
