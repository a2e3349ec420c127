/*
 * Fetches one secret version from Google Cloud while a provider is being constructed and keeps the
 * decoded JSON on the instance. bind_provider prepares json.loads and registers the class;
 * init_provider imports the library, creates the client, reads the payload and passes the result
 * to keep_bundle. API errors from the read are re-raised as the shared secret errors, with a
 * missing secret kept apart from other failures.
 */
#include "secrets/goog/provider.hpp"

#include "core/chaining.hpp"
#include "core/exception_context.hpp"
#include "core/optional_import.hpp"
#include "core/python.hpp"
#include "core/python_class.hpp"
#include "core/secret_bundle.hpp"

namespace qb::goog {

namespace {

// Filled by bind_provider and empty before that; init_provider calls it without checking.
Immortal& json_loads() {
  static Immortal loads;
  return loads;
}

// Nothing is stored on `self` until the payload has been read and decoded, so an error on the way
// leaves no partial bundle.
void init_provider(nb::handle self, nb::object project_id, nb::object secret_id, nb::object version) {
  nb::tuple goog = import_goog();
  nb::object secretmanager = goog[0], not_found = goog[1], api_error = goog[2];
  // The client finds its credentials by the library's default discovery;
  // whatever that raises passes out as it is.
  nb::object client = secretmanager.attr("SecretManagerServiceClient")();
  // With the default version, project "p" and secret "s" give
  // "projects/p/secrets/s/versions/latest".
  nb::str name = format("projects/%S/secrets/%S/versions/%S", project_id.ptr(), secret_id.ptr(), version.ptr());
  nb::object bundle;
  try {
    nb::dict request = new_dict();
    request["name"] = name;
    nb::object answer = client.attr("access_secret_version")(nb::arg("request") = request);
    // The payload is bytes, so it is decoded before parsing. Invalid UTF-8 or invalid JSON raises
    // an error that matches neither class below and leaves through the final throw.
    nb::object text = answer.attr("payload").attr("data").attr("decode")("utf-8");
    bundle = json_loads().object()(text);
  } catch (nb::python_error& error) {
    const SecretBase& base = secret_base();
    // NotFound is a subclass of GoogleAPICallError, so it must be tested first; in the other order
    // a missing secret would be reported as a provider error.
    if (error.matches(not_found)) {
      HandlingException handling(error.value());
      // The message is "project/secret" without the version, so a missing version reads the same
      // as a missing secret.
      raise_while_handling(error, base.not_found.get(), format("%S/%S", project_id.ptr(), secret_id.ptr()),
                           Chain::context);
    }
    // Takes the remaining API call errors, such as a denied permission, and includes the library's
    // own text in the message.
    if (error.matches(api_error)) {
      HandlingException handling(error.value());
      raise_while_handling(error, base.provider_error.get(),
                           format("GOOG Secret Manager error for %S/%S: %S", project_id.ptr(), secret_id.ptr(),
                                  error.value().ptr()),
                           Chain::cause);
    }
    throw;
  }
  keep_bundle(self, bundle);
  keep_origin(self, "project_id", project_id);
  keep_origin(self, "secret_id", secret_id);
  keep_origin(self, "version", version);
}

}  // namespace

// The three imports run only when this is called. init_provider takes the results by index, so
// their order is fixed.
nb::tuple import_goog() {
  return guarded_import(
      "google-cloud-secret-manager is required for GoogSecretManagerProvider. Install with: pip install "
      "'quorbin-runtime[goog]'",
      [] {
        nb::object secretmanager = import_from("google.cloud", "secretmanager");
        nb::object not_found = import_from("google.api_core.exceptions", "NotFound");
        nb::object api_error = import_from("google.api_core.exceptions", "GoogleAPICallError");
        return nb::make_tuple(secretmanager, not_found, api_error);
      });
}

void bind_provider(nb::module_& module) {
  // Must be set before the first provider is built, since init_provider decodes with it.
  json_loads() = Immortal(import_attr("json", "loads"));
  new_bundle_provider(
      module, "GoogSecretManagerProvider",
      "Secrets from one Google Cloud Secret Manager secret version whose payload is a JSON object, read once when "
      "the provider is built; every lookup is answered from memory.",
      method("__init__", &init_provider, nb::arg("project_id").none(), nb::arg("secret_id").none(),
             nb::arg("version").none() = "latest",
             nb::sig("def __init__(self, project_id: str, secret_id: str, version: str = 'latest') -> None"),
             "Read the version `version` of `secret_id` in `project_id` and keep its decoded bundle."),
      {{"project_id"}, {"secret_id"}, {"version"}});
}

}  // namespace qb::goog
