#include "rest/connector_repr.hpp"

#include "core/attributes.hpp"
#include "core/log_safe_url.hpp"
#include "core/python.hpp"
#include "core/repr.hpp"
#include "rest/names.hpp"

namespace qb::rest {

namespace {

struct ShownNames {
  Immortal auth_provider, tenant_id, config_name;
};

// Filled under the GIL, without a C++ static guard (see core/python.cpp).
const ShownNames& shown_names() {
  static ShownNames shown;
  if (!shown.auth_provider) {
    ShownNames filled;
    filled.tenant_id = interned("tenant_id");
    filled.config_name = interned("config_name");
    filled.auth_provider = interned("auth_provider");
    shown = filled;
  }
  return shown;
}

// The base URL that calls would use, through the class's own
// resolve_base_url; None where that finds none (or finds a connector whose
// constructor never ran).
nb::object shown_base_url(nb::handle self) {
  try {
    return log_safe_url(self.attr(names().resolve_base_url.get())());
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_RuntimeError) && !error.matches(PyExc_AttributeError)) throw;
    return nb::none();
  }
}

}  // namespace

nb::str connector_repr(nb::handle self) {
  ReprGuard guard(self);
  if (guard.recursive()) return recursive_repr(self);
  const ShownNames& shown = shown_names();
  return entries_repr(self, {{"connector_id", getattr_or(self, names().connector_id.get(), Py_None)},
                             {"base_url", shown_base_url(self)},
                             {"auth_provider", class_name_or_none(getattr_or(self, shown.auth_provider.get(), Py_None)),
                              true},
                             {"tenant_id", getattr_or(self, shown.tenant_id.get(), Py_None)},
                             {"config_name", getattr_or(self, shown.config_name.get(), Py_None)}});
}

}  // namespace qb::rest
