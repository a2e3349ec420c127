// Pace-limit keys: the strings bindings count calls under, derived so that
// no key carries a credential in readable form.
#pragma once

#include <nanobind/nanobind.h>

namespace qb::pace_limit {
namespace nb = nanobind;

// Fetches the digest implementation once; called when the module loads.
void init_keys();

// "token:" and the first 16 hex digits of PBKDF2-HMAC-SHA256(token, salt,
// 600000 iterations). The derivation runs with the GIL released.
nb::str fingerprint_credential(nb::str token, nb::handle salt);

// "principal:" and the first 16 hex digits of SHA-256(principal), or
// "addr:" and the fallback for no principal ("", None or "unknown").
nb::object identity_key(nb::handle principal, nb::handle fallback);

}  // namespace qb::pace_limit
