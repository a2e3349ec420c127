// The seven secret format validators and the format check of one write.
#pragma once

#include <nanobind/nanobind.h>

namespace qb::tenant_ledger {
namespace nb = nanobind;

// Each validator returns when `value` is acceptable and raises ValueError
// saying what was expected otherwise.
void validate_pem_private_key(nb::str value);
void validate_jwt_kid(nb::str value);
void validate_google_sa_json(nb::str value);
void validate_slack_bot_token(nb::str value);
void validate_stripe_secret_key(nb::str value);
void validate_opaque_secret(nb::str value);
void validate_scopes_space_separated(nb::str value);

// The format kinds in their stored order, each with the name its validator
// is bound under.
struct FormatKind {
  const char* kind;
  const char* validator;
};
inline constexpr FormatKind kFormatKinds[] = {
    {"pem_private_key", "_validate_pem_private_key"},
    {"jwt_kid", "_validate_jwt_kid"},
    {"google_sa_json", "_validate_google_sa_json"},
    {"slack_bot_token", "_validate_slack_bot_token"},
    {"stripe_secret_key", "_validate_stripe_secret_key"},
    {"opaque_secret", "_validate_opaque_secret"},
    {"scopes_space_separated", "_validate_scopes_space_separated"},
};

// Compiles the four patterns and fills `_FORMAT_VALIDATORS` from the bound
// validators; runs after they are defined on the module.
void install_format_validators(nb::module_& module);

nb::str normalize_pem(nb::str value);

// Raises one ValueError naming every supplied value that fails the format
// declared for its key; the shape gate runs first.
void validate_secret_formats(nb::str connector_id, nb::handle logical_secrets);

}  // namespace qb::tenant_ledger
