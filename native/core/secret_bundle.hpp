// Secret providers that read one bundle of secrets when they are built and
// answer every lookup from it: the classes of the cloud-backed stores.
#pragma once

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

// `class <name>(SecretProvider)` on `module`, with `init` as its __init__
// and the shared get_secret. `init` stores the bundle with keep_bundle.
nb::object new_bundle_provider(nb::module_& module, const char* name, const char* doc, nb::object init);

// self._data = bundle.
void keep_bundle(nb::handle self, nb::handle bundle);

// get_secret(key): the bundle's text (or None) under `key`. An absent key is
// SecretNotFoundError(key), with the KeyError only as its context; any other
// value is a TypeError that names the type found, never the value.
nb::object bundle_secret(nb::handle self, nb::handle key);

}  // namespace qb
