/*
 * Reads one AWS secret while a provider is being constructed and keeps the decoded JSON on the
 * instance. bind_provider stores json.loads and registers the class; init_provider then imports
 * boto3, fetches the text, decodes it and hands the result to keep_bundle. Failures of the service
 * or of botocore are re-raised as the shared secret errors, and other exceptions leave unchanged.
 */
#include "secrets/amzn/provider.hpp"

#include "core/chaining.hpp"
#include "core/exception_context.hpp"
#include "core/optional_import.hpp"
#include "core/python.hpp"
#include "core/python_class.hpp"
#include "core/secret_bundle.hpp"

namespace qb::amzn {

namespace {

// Empty until bind_provider assigns it, so that must happen before a provider is built.
Immortal& json_loads() {
  static Immortal loads;
  return loads;
}

// The service's error code: response["Error"]["Code"], None when the answer
// carries none.
nb::object error_code(nb::handle client_error) {
  // A missing "Error" entry is replaced by an empty dict, so the second lookup gives None instead
  // of failing.
  nb::object response = client_error.attr("response");
  nb::object details = response.attr("get")("Error", new_dict());
  return details.attr("get")("Code");
}

// The bundle and its origin are stored only after the read and the decoding succeeded, so a failed
// construction stores neither.
void init_provider(nb::handle self, nb::object secret_name, nb::object region) {
  nb::tuple boto = import_boto();
  nb::object boto3 = boto[0], botocore_error = boto[1], client_error = boto[2];
  nb::object bundle;
  // Creating the client is inside the try as well, so a botocore configuration error is translated
  // like a failed read.
  try {
    nb::object client = boto3.attr("client")("secretsmanager", nb::arg("region_name") = region);
    nb::object answer = client.attr("get_secret_value")(nb::arg("SecretId") = secret_name);
    // A secret stored as binary has no SecretString. The resulting KeyError matches neither class
    // below and passes out as it is, like a JSON decoding error.
    nb::object text = answer["SecretString"];
    bundle = json_loads().object()(text);
  } catch (nb::python_error& error) {
    const SecretBase& base = secret_base();
    if (error.matches(client_error)) {
      HandlingException handling(error.value());
      nb::object code = error_code(error.value());
      // Only this code means not found. Others, such as AccessDeniedException, become a provider
      // error naming the code and the secret; a missing code shows as "None".
      if (nb::str("ResourceNotFoundException").equal(code)) {
        raise_while_handling(error, base.not_found.get(), secret_name, Chain::cause);
      }
      raise_while_handling(error, base.provider_error.get(),
                           format("AMZN Secrets Manager error (%S): %S", code.ptr(), secret_name.ptr()), Chain::cause);
    }
    // ClientError does not derive from BotoCoreError, so this second test is needed for failures
    // without a service answer, such as a lost connection.
    if (error.matches(botocore_error)) {
      HandlingException handling(error.value());
      raise_while_handling(error, base.provider_error.get(),
                           format("AMZN connection error for secret %R", secret_name.ptr()), Chain::cause);
    }
    throw;
  }
  keep_bundle(self, bundle);
  keep_origin(self, "secret_name", secret_name);
  keep_origin(self, "region", region);
}

}  // namespace

// init_provider reads this tuple by position, so the order must stay the same.
nb::tuple import_boto() {
  return guarded_import(
      "boto3 is required for AmznSecretsManagerProvider. Install it with: pip install 'quorbin-runtime[amzn]'", [] {
        nb::object boto3 = import_module("boto3");
        nb::object botocore_error = import_from("botocore.exceptions", "BotoCoreError");
        nb::object client_error = import_from("botocore.exceptions", "ClientError");
        return nb::make_tuple(boto3, botocore_error, client_error);
      });
}

void bind_provider(nb::module_& module) {
  json_loads() = Immortal(import_attr("json", "loads"));
  new_bundle_provider(
      module, "AmznSecretsManagerProvider",
      "Secrets from one AWS Secrets Manager secret whose text is a JSON object, read once when the provider is "
      "built; every lookup is answered from memory.",
      method("__init__", &init_provider, nb::arg("secret_name").none(), nb::arg("region").none() = "us-east-1",
             nb::sig("def __init__(self, secret_name: str, region: str = 'us-east-1') -> None"),
             "Read the secret `secret_name` in `region` and keep its decoded bundle."),
      {{"secret_name"}, {"region"}});
}

}  // namespace qb::amzn
