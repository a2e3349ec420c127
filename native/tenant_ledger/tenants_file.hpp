// The tenants file: every configuration (from the registry) and every tenant
// secret (from the mirror), saved whole and loaded back.
#pragma once

#include <nanobind/nanobind.h>

namespace qb::tenant_ledger {
namespace nb = nanobind;

// Fixes the default and legacy paths from the module's own location and
// binds the YAML loader and dumper; touches no file.
void install_tenants_file(nb::module_& module);

nb::object tenants_path(bool for_write);
void save_tenants(nb::handle store);
void load_tenants(nb::handle store);
bool is_legacy_connector_secrets(nb::handle kv);

}  // namespace qb::tenant_ledger
