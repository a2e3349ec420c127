// quorbin_runtime.secrets.goog: secrets from Google Cloud Secret Manager. The
// client library is imported when a provider is built, never when the module
// loads.
#include <nanobind/nanobind.h>

#include "core/module_setup.hpp"
#include "core/secret_bundle.hpp"
#include "secrets/goog/provider.hpp"

namespace nb = nanobind;

NB_MODULE(goog, m) {
  qb::prepare_module();
  m.doc() = "GoogSecretManagerProvider: a SecretProvider backed by one Google Cloud Secret Manager secret version.";

  m.attr("json") = nb::module_::import_("json");
  qb::import_secret_base(m);

  m.def("_import_goog", &qb::goog::import_goog,
        nb::sig("def _import_goog() -> tuple[types.ModuleType, type[Exception], type[Exception]]"),
        "google.cloud.secretmanager with google.api_core's NotFound and GoogleAPICallError; ImportError with an "
        "install hint when missing.");
  qb::goog::bind_provider(m);

  nb::list exported = qb::new_list();
  exported.append("GoogSecretManagerProvider");
  m.attr("__all__") = exported;
}
