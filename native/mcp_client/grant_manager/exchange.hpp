// The refresh-token exchange (RFC 6749 section 6, with the RFC 8707
// resource indicator) against the discovered token endpoint.
#pragma once

#include <nanobind/nanobind.h>

#include "core/coroutine.hpp"

namespace qb::grant_manager {
namespace nb = nanobind;

// Takes the manager's lock for the whole exchange.
Coroutine refresh_tokens(nb::object self, nb::object stored, nb::object http_client);

// The exchange itself, for a caller that holds the lock. Every failure it
// detects is a McpTokenRefreshError; an httpx error becomes one, with the
// httpx error as its cause. A client it creates is always closed, a client
// passed in never.
Coroutine refresh_tokens_locked(nb::object self, nb::object stored, nb::object http_client);

// The awaitable of `self._refresh_tokens_locked(stored, http_client=...)`.
nb::object call_refresh_tokens_locked(nb::handle self, nb::handle stored, nb::handle http_client);

// int(value) for an int, float or str that converts; None otherwise.
nb::object optional_int(nb::handle value);

}  // namespace qb::grant_manager
