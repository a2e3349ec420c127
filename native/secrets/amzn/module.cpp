// quorbin_runtime.secrets.amzn: secrets from AWS Secrets Manager. boto3 is
// imported when a provider is built, never when the module loads.
#include <nanobind/nanobind.h>

#include "core/module_setup.hpp"
#include "core/secret_bundle.hpp"
#include "secrets/amzn/provider.hpp"

namespace nb = nanobind;

NB_MODULE(amzn, m) {
  qb::prepare_module();
  m.doc() = "AmznSecretsManagerProvider: a SecretProvider backed by one AWS Secrets Manager secret.";

  m.attr("json") = nb::module_::import_("json");
  qb::import_secret_base(m);

  m.def("_import_boto", &qb::amzn::import_boto,
        nb::sig("def _import_boto() -> tuple[types.ModuleType, type[Exception], type[Exception]]"),
        "boto3 with botocore's BotoCoreError and ClientError; ImportError with an install hint when missing.");
  qb::amzn::bind_provider(m);

  nb::list exported = qb::new_list();
  exported.append("AmznSecretsManagerProvider");
  m.attr("__all__") = exported;
}
