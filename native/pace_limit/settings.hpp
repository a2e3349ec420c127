// The per-identity limiter's settings, read from the environment at each
// call, and the instance that every binding of the process shares.
#pragma once

#include <nanobind/nanobind.h>

namespace qb::pace_limit {
namespace nb = nanobind;

// The module's flag parser: "1", "true", "yes" or "on" after trimming, in
// any case; None and everything else are false.
bool truthy(nb::handle value);

// The integer setting `name`: `fallback` when unset, blank or not an integer
// as int() reads one; zero and negative values are returned as they are.
nb::object env_int(nb::handle name, nb::handle fallback);

// Logs the deprecation of the REST-only on/off variable, once per process.
void warn_legacy_flag_once();
void reset_legacy_flag_warning();

bool per_identity_enabled();

// (max_requests, window_seconds, max_tracked_keys, key_ttl_seconds).
nb::tuple per_identity_config();

// The shared limiter, rebuilt empty whenever the configuration changed.
nb::object shared_limiter();

// Drops the shared limiter, as the module goes away.
void release_shared_limiter();

}  // namespace qb::pace_limit
