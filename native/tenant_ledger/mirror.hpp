// The secrets mirror: every configuration's tenant secrets in memory, kept in
// step with the package's overlay secret store under the ledger mutex.
#pragma once

#include <nanobind/nanobind.h>

namespace qb::tenant_ledger {
namespace nb = nanobind;

// The module's current `_nested_secrets_mirror` (a load replaces it).
nb::dict current_mirror();
void replace_mirror(nb::dict mirror);

// The process-wide OverlaySecretProvider, through its `instance`.
nb::object overlay_store();
// quorbin_runtime.secrets.tenant_scoped_secret_key, as it stands now.
nb::object scoped_key_function();
nb::object scoped_key(nb::handle function, nb::handle tenant_id, nb::handle connector_id, nb::handle logical_key,
                      nb::handle config_name);

nb::list upsert_tenant_secrets(nb::str tenant_id, nb::str connector_id, nb::handle logical_secrets,
                               nb::str config_name, bool auto_shared_env, bool require_varying);
nb::dict existing_logical_secrets(nb::str tenant_id, nb::str connector_id, nb::str config_name);
nb::list list_secret_logical_keys(nb::str tenant_id, nb::str connector_id, nb::str config_name);
void clear_config_secrets(nb::str tenant_id, nb::str connector_id, nb::str config_name);
void clear_tenant_connector_secrets(nb::str tenant_id, nb::str connector_id);

// A copy of the whole mirror that shares no map with it; the caller holds
// the ledger mutex.
nb::dict export_secrets_mirror();

}  // namespace qb::tenant_ledger
