// Module-wide handles of quorbin_runtime.tenant_focus, created once when the
// module loads.
#pragma once

#include "core/python.hpp"

namespace qb::tenant_focus {

inline constexpr const char* kMissingTenantSelectMessage =
    "No tenant is pinned. Call qb_list_tenants, then qb_select_tenant with a tenant_id from that list.";
inline constexpr const char* kPinLockedMessage =
    "Tenant switch is disabled (QB_MCP_TENANT_PIN_LOCKED). Use QB_TENANT_ID (stdio) or X-Tenant-ID (HTTP) to pin the "
    "tenant.";

struct Names {
  Immortal missing_tenant_select_message;
  Immortal pin_locked_message;
  Immortal default_tenant;  // DEFAULT_TENANT of the configuration registry

  // The module's own dict: `resolve_config_name` is looked up in it at each
  // call, so rebinding the module global takes effect.
  Immortal module_dict;
  Immortal resolve_config_name;  // the name "resolve_config_name"

  // The module's own environment callables, the overlay's defaults: an
  // overlay holding one of these runs its C++ body directly instead of
  // calling back through Python.
  Immortal pin_locked_from_env;
  Immortal allowed_tenants_from_env;

  Immortal allowed_tenants_env;
  Immortal comma;
};

// Filled by the module initialiser before anything else runs.
Names& names();

}  // namespace qb::tenant_focus
