// The audience check of the tokens a manager hands out, and the mapping of
// an MCP server's 401 and 403 answers to the client's next action.
#pragma once

#include <nanobind/nanobind.h>

#include "core/coroutine.hpp"

namespace qb::grant_manager {
namespace nb = nanobind;

// Refuses a JWT whose audience does not name the manager's MCP server; the
// token is decoded without verification and never appears in the message.
void validate_access_token_audience(nb::handle self, nb::handle access_token);

// As `self.validate_access_token_audience(access_token)`.
void call_validate_access_token_audience(nb::handle self, nb::handle access_token);

// "forbidden", "ok", "reauthorize" or "retry"; widens the configured scopes
// on an insufficient-scope challenge. Suspends nowhere.
Coroutine handle_mcp_response(nb::object self, nb::object status_code, nb::object www_authenticate);

}  // namespace qb::grant_manager
