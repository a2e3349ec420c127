// RobotAccountAuthProvider: Google credentials for connectors that call
// through Google's client libraries, built from a key document or a key
// file named by a secret, and cached until refresh().
#pragma once

#include <nanobind/nanobind.h>

namespace qb::robot_account {
namespace nb = nanobind;

// Builds the class on `module`, derived from quorbin_runtime.auth.base's
// AuthProvider, with its constructor, _build_credentials and coroutines in C++.
void bind_provider(nb::module_& module);

}  // namespace qb::robot_account
