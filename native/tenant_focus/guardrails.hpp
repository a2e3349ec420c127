// The two environment guardrails around switching the session's tenant.
#pragma once

#include <nanobind/nanobind.h>

namespace qb::tenant_focus {
namespace nb = nanobind;

// QB_MCP_TENANT_PIN_LOCKED is one of 1, true, yes, on (trimmed, any case).
bool pin_locked_from_env();

// QB_MCP_ALLOWED_TENANTS as a set of tenant ids, or None when unset or blank
// (no restriction). Only commas and blanks give the empty set: no tenant.
nb::object allowed_tenants_from_env();

}  // namespace qb::tenant_focus
