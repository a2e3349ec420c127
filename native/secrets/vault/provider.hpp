// HashiCorpVaultProvider: the key-value data of one secret of a Vault KV
// version 2 store, read once when the provider is built.
#pragma once

#include <nanobind/nanobind.h>

namespace qb::vault {
namespace nb = nanobind;

// _import_hvac(): the hvac module, or ImportError with the install hint.
nb::object import_hvac();

// Builds HashiCorpVaultProvider on `module`.
void bind_provider(nb::module_& module);

}  // namespace qb::vault
