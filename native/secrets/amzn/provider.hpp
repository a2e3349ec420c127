// AmznSecretsManagerProvider: one Secrets Manager secret whose text is a
// JSON document, read once when the provider is built.
#pragma once

#include <nanobind/nanobind.h>

namespace qb::amzn {
namespace nb = nanobind;

// _import_boto(): (boto3, BotoCoreError, ClientError), or ImportError with
// the install hint.
nb::tuple import_boto();

// Builds AmznSecretsManagerProvider on `module`.
void bind_provider(nb::module_& module);

}  // namespace qb::amzn
