// The arguments of one decorated call, kept in vectorcall form: positional
// values then keyword values in one tuple, and the keyword names.
#pragma once

#include <initializer_list>
#include <utility>

#include <nanobind/nanobind.h>

namespace qb::resilience {
namespace nb = nanobind;

struct CallArguments {
  nb::handle values;    // tuple: positional values, then keyword values
  nb::handle names;     // tuple of keyword names, or None
  Py_ssize_t positional;

  PyObject* kwnames() const { return names.is_none() ? nullptr : names.ptr(); }
};

// Copies a vectorcall's arguments into an owned tuple.
nb::object capture_values(PyObject* const* args, Py_ssize_t positional, PyObject* kwnames);

// The value of the keyword `trace_id`, or "unknown-trace".
nb::object trace_id_of(const CallArguments& call);

// callable(*leading, *args, **kwargs) for the call's arguments.
nb::object call_with(nb::handle callable, std::initializer_list<nb::handle> leading, const CallArguments& call);

// target.<method>(*leading, *args, **kwargs), without a bound-method object.
nb::object call_method_with(nb::handle target, nb::handle method, std::initializer_list<nb::handle> leading,
                            const CallArguments& call);

// (values, names) of positional `args` (any iterable) and a keyword mapping,
// with the interpreter's checks of `f(*args, **kwargs)`.
std::pair<nb::object, nb::object> arguments_from(nb::handle args, nb::handle kwargs, Py_ssize_t& positional);

}  // namespace qb::resilience
