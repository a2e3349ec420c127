// Building a google-auth credentials object from a robot account's secret.
#pragma once

#include <nanobind/nanobind.h>

namespace qb::robot_account {
namespace nb = nanobind;

// What _build_credentials needs, read from the provider by the caller.
struct KeySource {
  nb::object secret_provider;  // _sp
  nb::object secret_name;      // _sa_json_secret
  nb::object scopes;           // _scopes
};

// The secret's value is a key document, or else the path of a key file.
// google-auth is imported first (ImportError with an install hint when it is
// missing), then the secret is read. Key documents and key files that
// google-auth refuses become ValueErrors; none of them quotes a document or
// chains an error that holds one.
nb::object build_credentials(const KeySource& source);

// Called once when the module loads.
void init_credentials();

}  // namespace qb::robot_account
