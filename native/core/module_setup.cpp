#include "core/module_setup.hpp"

#include <nanobind/nanobind.h>

namespace qb {

void prepare_module() {
#ifndef QB_LEAK_WARNINGS
  // nanobind reports every instance, function and type still referenced as
  // the interpreter exits. A logging handler's attribute or a module-level
  // function wrapped by a decorator is still referenced then as a matter of
  // course, and users read the report as a fault of ours. Real leaks are
  // caught by the sanitizer build, which keeps the report, and by
  // fuzz/leaks.py.
  nanobind::set_leak_warnings(false);
#endif
}

}  // namespace qb
