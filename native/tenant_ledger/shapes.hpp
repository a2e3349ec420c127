// Connector secret shapes: the built-in tables, declarations, the staged
// undeclared-connector policy and the shape gate that every secret write and
// both secret validations pass first.
#pragma once

#include <nanobind/nanobind.h>

namespace qb::tenant_ledger {
namespace nb = nanobind;

inline constexpr const char* kSecretShapePolicyEnv = "QB_SECRET_SHAPE_POLICY";

// Fills the three tables, the declared set and their module attributes.
void install_builtin_shapes(nb::module_& module);

// A value's text form without carriage returns and line feeds, for records.
nb::str log_safe(nb::handle value);

nb::str secret_shape_policy();

void declare_secret_shape(nb::handle connector_id, nb::handle required, nb::handle formats, nb::handle shared_env);

// The shape gate: returns at once for a declared connector; otherwise warns
// and, under "enforce", raises SecretShapeNotDeclaredError.
void require_declared_secret_shape(nb::str connector_id);

void validate_required_secrets(nb::str connector_id, nb::handle logical_secrets);

// Connector ids with secrets in the mirror and no declared shape, sorted;
// the caller holds the ledger mutex.
nb::list undeclared_in_mirror();
nb::list undeclared_persisted_connectors();

}  // namespace qb::tenant_ledger
