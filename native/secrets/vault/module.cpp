// quorbin_runtime.secrets.vault: secrets from HashiCorp Vault. hvac is
// imported when a provider is built, never when the module loads.
#include <nanobind/nanobind.h>

#include "core/module_setup.hpp"
#include "core/secret_bundle.hpp"
#include "secrets/vault/provider.hpp"

namespace nb = nanobind;

NB_MODULE(vault, m) {
  qb::prepare_module();
  m.doc() = "HashiCorpVaultProvider: a SecretProvider backed by one secret of a Vault KV version 2 store.";

  qb::import_secret_base(m);

  m.def("_import_hvac", &qb::vault::import_hvac, nb::sig("def _import_hvac() -> types.ModuleType"),
        "The hvac module; ImportError with an install hint when missing.");
  qb::vault::bind_provider(m);

  nb::list exported = qb::new_list();
  exported.append("HashiCorpVaultProvider");
  m.attr("__all__") = exported;
}
