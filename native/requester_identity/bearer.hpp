// The whole bearer-token rule: the shared API key first, then an HS256 JWT.
#pragma once

#include <optional>

#include <nanobind/nanobind.h>

namespace qb::requester_identity {
namespace nb = nanobind;

bool api_key_matches(nb::str token, nb::str api_key);

// (True, identity) or (False, None); never raises for a refused token. Fails
// by value (see core/fallible.hpp) when an error other than PyJWT's arises.
nb::object verify_bearer_token_and_identity(nb::str token, std::optional<nb::str> api_key,
                                           std::optional<nb::str> jwt_secret, nb::str api_key_scopes_env,
                                           nb::str api_key_auth_type);

}  // namespace qb::requester_identity
