// UrlkeyQueryAuthProvider: an API key sent as one query parameter, looked up
// through a SecretProvider on first use and kept in a one-slot cache.
#pragma once

#include <nanobind/nanobind.h>

namespace qb::urlkey_query {
namespace nb = nanobind;

// Builds the class on `module`, derived from quorbin_runtime.auth.base's
// AuthProvider, with its constructor and coroutines in C++.
void bind_provider(nb::module_& module);

}  // namespace qb::urlkey_query
