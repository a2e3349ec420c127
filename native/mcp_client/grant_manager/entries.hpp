// Hand-parsed entries of the operations the MCP client calls on every
// request. nanobind's general call path (keyword-only or defaulted
// arguments) costs more than the common path's own work, so these take
// their arguments through vectorcall directly and hand them to the body.
#pragma once

#include <nanobind/nanobind.h>

namespace qb::grant_manager {
namespace nb = nanobind;

// get_bearer_token(self, *, force_refresh=False, http_client=None)
nb::object get_bearer_token_entry();

// handle_mcp_response(self, status_code, www_authenticate)
nb::object handle_mcp_response_entry();

}  // namespace qb::grant_manager
