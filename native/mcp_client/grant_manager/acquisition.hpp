// The bearer token of the next request: the stored token while it is
// usable, else a refresh, else a new authorization.
#pragma once

#include <nanobind/nanobind.h>

#include "core/coroutine.hpp"

namespace qb::grant_manager {
namespace nb = nanobind;

// The common path (a usable token in memory) takes no lock and suspends
// nowhere; a refresh or a new authorization runs with the manager's lock
// held, which concurrent callers wait for and then share its outcome.
Coroutine get_bearer_token(nb::object self, nb::object force_refresh, nb::object http_client);

// The injected callback, or outside production mode the browser flow.
Coroutine run_reauthorize(nb::object self);

}  // namespace qb::grant_manager
