// Libraries that a module imports only when it needs them, with a hint on
// how to install them when they are missing.
#pragma once

#include <nanobind/nanobind.h>

#include "core/chaining.hpp"

namespace qb {
namespace nb = nanobind;

// `import name`: the named module itself, a submodule's leaf included.
nb::object import_module(const char* name);

// `from module import name`: a submodule is imported when it is one, and a
// name the module lacks is an ImportError, as the import statement has it.
nb::object import_from(const char* module, const char* name);

// Runs `step` (the imports and from-imports of one library) as one guarded
// step: an ImportError it raises, a missing module included, becomes
// ImportError(hint) with the import error as its cause.
template <typename Step>
auto guarded_import(const char* hint, Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_ImportError)) throw;
    raise_while_handling(error, PyExc_ImportError, nb::str(hint), Chain::cause);
  }
}

}  // namespace qb
