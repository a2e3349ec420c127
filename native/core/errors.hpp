// Exception classes and raising with a kept cause.
#pragma once

#include <nanobind/nanobind.h>

namespace qb {
namespace nb = nanobind;

// Creates `<module>.<name>` derived from `base` (a class or a tuple of
// classes) and binds it on the module.
nb::object new_exception(nb::module_& module, const char* name, nb::handle base, const char* doc = nullptr);

// Raises `type(message)` as a Python exception.
[[noreturn]] void raise(nb::handle type, nb::handle message);
[[noreturn]] void raise(nb::handle type, const char* message);

// Raises `type(message)` with the exception being handled as its __cause__
// (`raise type(message) from error`).
[[noreturn]] void raise_from(nb::python_error& error, nb::handle type, nb::handle message);

}  // namespace qb
