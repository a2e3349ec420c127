/*
 * Reads two tenant settings from environment variables: a flag, and a comma-separated list that
 * becomes a set.
 */
#include "tenant_focus/guardrails.hpp"

#include "core/environment.hpp"
#include "core/python.hpp"
#include "tenant_focus/names.hpp"

namespace qb::tenant_focus {

bool pin_locked_from_env() { return env_flag("QB_MCP_TENANT_PIN_LOCKED"); }

// None means no list was given, whereas "," gives an empty set. "a, b,a" gives {"a", "b"}.
nb::object allowed_tenants_from_env() {
  std::optional<nb::str> value = env_get(names().allowed_tenants_env.get());
  if (!value || is_blank(*value)) return nb::none();
  PyObject* parts = PyUnicode_Split(value->ptr(), names().comma.ptr(), -1);
  if (!parts) throw nb::python_error();
  nb::list split = nb::steal<nb::list>(parts);
  nb::set allowed = new_set();
  for (nb::handle part : split) {
    nb::str tenant = strip(part);
    if (PyUnicode_GET_LENGTH(tenant.ptr()) > 0) allowed.add(tenant);
  }
  return allowed;
}

}  // namespace qb::tenant_focus
