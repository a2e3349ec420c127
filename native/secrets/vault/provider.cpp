/*
 * Reads one secret from a Vault KV version 2 store while a provider is being constructed and keeps
 * its data on the instance. init_provider imports hvac, checks that the client is authenticated,
 * reads the secret and passes the inner data to keep_bundle. Errors of hvac become the shared
 * secret errors. Vault returns structured data, so no JSON text has to be parsed here.
 */
#include "secrets/vault/provider.hpp"

#include "core/chaining.hpp"
#include "core/errors.hpp"
#include "core/exception_context.hpp"
#include "core/optional_import.hpp"
#include "core/python.hpp"
#include "core/python_class.hpp"
#include "core/secret_bundle.hpp"

namespace qb::vault {

namespace {

void init_provider(nb::handle self, nb::object secret_path, nb::object url, nb::object token,
                   nb::object mount_point) {
  nb::object hvac = import_hvac();
  // Fetched before the try because the body raises provider_error itself and the handler has to
  // recognise it.
  const SecretBase& base = secret_base();
  nb::object bundle;
  try {
    nb::object client = hvac.attr("Client")(nb::arg("url") = url, nb::arg("token") = token);
    // Checked before the read, so a bad token is reported as such and not as a failure on the
    // secret's path.
    if (!truthy(client.attr("is_authenticated")())) raise(base.provider_error.get(), "Vault client is not authenticated");
    // raise_on_deleted_version=True is hvac's current default, stated so
    // that hvac does not warn about its coming change on every read.
    nb::object answer = client.attr("secrets").attr("kv").attr("v2").attr("read_secret_version")(
        nb::arg("path") = secret_path, nb::arg("mount_point") = mount_point,
        nb::arg("raise_on_deleted_version") = true);
    // KV version 2 wraps the values twice: the outer "data" holds the secret's "data" next to its
    // "metadata".
    bundle = answer["data"]["data"];
  } catch (nb::python_error& error) {
    // The authentication error raised above is already in its final form, so it leaves without
    // being wrapped again.
    if (error.matches(base.provider_error.get())) throw;
    HandlingException handling(error.value());
    nb::object exceptions = hvac.attr("exceptions");
    // InvalidPath derives from VaultError and must be tested first. With raise_on_deleted_version
    // set, hvac raises it for a deleted version too, so that also ends as not found.
    if (error.matches(exceptions.attr("InvalidPath"))) {
      raise_while_handling(error, base.not_found.get(), secret_path, Chain::context);
    }
    if (error.matches(exceptions.attr("VaultError"))) {
      raise_while_handling(error, base.provider_error.get(),
                           format("Vault error for path %R: %S", secret_path.ptr(), error.value().ptr()),
                           Chain::cause);
    }
    // Errors from outside hvac, such as a refused connection reported by requests, pass out
    // unchanged.
    throw;
  }
  // Reached only after a successful read, so a failed one stores nothing on `self`.
  keep_bundle(self, bundle);
  // The token is not kept: the bundle is all the provider needs afterwards.
  keep_origin(self, "secret_path", secret_path);
  keep_origin(self, "url", url);
  keep_origin(self, "mount_point", mount_point);
}

}  // namespace

// The import runs inside the lambda, so hvac is needed only once this is called.
nb::object import_hvac() {
  return guarded_import(
      "hvac is required for HashiCorpVaultProvider. Install it with: pip install 'quorbin-runtime[vault]'",
      [] { return import_module("hvac"); });
}

void bind_provider(nb::module_& module) {
  new_bundle_provider(
      module, "HashiCorpVaultProvider",
      "Secrets from the key-value data of one HashiCorp Vault KV version 2 secret, read once when the provider is "
      "built; every lookup is answered from memory.",
      method("__init__", &init_provider, nb::arg("secret_path").none(), nb::kw_only(),
             nb::arg("url").none() = "http://127.0.0.1:8200", nb::arg("token").none() = nb::none(),
             nb::arg("mount_point").none() = "secret",
             nb::sig("def __init__(self, secret_path: str, *, url: str = 'http://127.0.0.1:8200', "
                     "token: str | None = None, mount_point: str = 'secret') -> None"),
             "Read the secret at `secret_path` under `mount_point` and keep its key-value data."),
      {{"secret_path"}, {"url", true}, {"mount_point"}});
}

}  // namespace qb::vault
