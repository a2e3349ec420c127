// Secret providers that read one bundle of secrets when they are built and
// answer every lookup from it: the classes of the cloud-backed stores.
#pragma once

#include <initializer_list>

#include <nanobind/nanobind.h>

#include "core/python.hpp"

namespace qb {
namespace nb = nanobind;

// The interface and the two errors of quorbin_runtime.secrets.base.
struct SecretBase {
  Immortal provider;        // SecretProvider
  Immortal not_found;       // SecretNotFoundError
  Immortal provider_error;  // SecretProviderError
};

// Filled by import_secret_base when the module loads.
const SecretBase& secret_base();

// Imports the three names of quorbin_runtime.secrets.base and binds them on
// `module`; loading fails when the module or a name is missing.
void import_secret_base(nb::module_& module);

// One constructor argument that says where a provider's bundle comes from,
// kept on the provider as `_<name>` and shown by its repr; a URL is shown
// reduced as log records show URLs. A credential (a token) is never one.
struct BundleOrigin {
  const char* name;
  bool url = false;
};

// `class <name>(SecretProvider)` on `module`, with `init` as its __init__,
// the shared get_secret and a repr of the origins and the bundle's size.
// `init` stores the bundle with keep_bundle and each origin with keep_origin.
nb::object new_bundle_provider(nb::module_& module, const char* name, const char* doc, nb::object init,
                               std::initializer_list<BundleOrigin> origins);

// self._data = bundle.
void keep_bundle(nb::handle self, nb::handle bundle);

// self._<name> = value, for an origin of the provider's repr.
void keep_origin(nb::handle self, const char* name, nb::handle value);

// get_secret(key): the bundle's text (or None) under `key`. An absent key is
// SecretNotFoundError(key), with the KeyError only as its context; any other
// value is a TypeError that names the type found, never the value.
nb::object bundle_secret(nb::handle self, nb::handle key);

}  // namespace qb
