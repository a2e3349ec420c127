#include "core/environment.hpp"

#include "core/python.hpp"

namespace qb {

namespace {

nb::handle os_module() {
  static Immortal os(nb::module_::import_("os"));
  return os.get();
}

}  // namespace

std::optional<nb::str> env_get(nb::handle name) {
  nb::object environ = os_module().attr("environ");
  nb::object value = environ.attr("get")(name);
  if (value.is_none()) return std::nullopt;
  return nb::borrow<nb::str>(value);
}

std::optional<nb::str> env_get(const char* name) { return env_get(nb::str(name)); }

bool env_flag(const char* name, std::initializer_list<const char*> true_values) {
  std::optional<nb::str> value = env_get(name);
  if (!value) return false;
  nb::str folded = lower(strip(*value));
  for (const char* candidate : true_values) {
    if (PyUnicode_CompareWithASCIIString(folded.ptr(), candidate) == 0) return true;
  }
  return false;
}

}  // namespace qb
