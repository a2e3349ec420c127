// GoogSecretManagerProvider: one Google Cloud Secret Manager secret version
// whose payload is a JSON document, read once when the provider is built.
#pragma once

#include <nanobind/nanobind.h>

namespace qb::goog {
namespace nb = nanobind;

// _import_goog(): (secretmanager, NotFound, GoogleAPICallError), or
// ImportError with the install hint.
nb::tuple import_goog();

// Builds GoogSecretManagerProvider on `module`.
void bind_provider(nb::module_& module);

}  // namespace qb::goog
