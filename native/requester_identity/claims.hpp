// Building a RequesterIdentity from a map of claims, and the API key's scopes.
#pragma once

#include <nanobind/nanobind.h>

namespace qb::requester_identity {
namespace nb = nanobind;

nb::object build_requester_identity(nb::handle claims, nb::str auth_type);

// The scopes named by the environment variable `env_var`, as a list.
nb::list parse_api_key_scopes_from_env(nb::str env_var);

}  // namespace qb::requester_identity
