/*
 * Implements a Python auth provider in C++ whose state lives in four instance attributes: the
 * secret provider, the secret's name, the scopes and the credentials cache. get_client_credentials
 * returns the cache when it is filled and otherwise calls _build_credentials, which packs the
 * other three attributes into a KeySource for build_credentials; the secret is not read before
 * that point. refresh puts None back into the cache. The methods find their attributes through one
 * shared table of strings, which bind_provider has to fill before any of them runs.
 */
#include "auth/robot_account/provider.hpp"

#include "auth/robot_account/credentials.hpp"
#include "core/attributes.hpp"
#include "core/coroutine.hpp"
#include "core/dicts.hpp"
#include "core/logging.hpp"
#include "core/python.hpp"
#include "core/python_class.hpp"
#include "core/repr.hpp"

namespace qb::robot_account {

namespace {

struct Names {
  Immortal sp, sa_json_secret, scopes_field, credentials, build_credentials, scopes, drive_scope;
  Immortal built, invalidated;
};

Names& names() {
  // Constructed on the first call rather than when the library is loaded; later calls return the
  // same table.
  static Names instance;
  return instance;
}

const Logger& logger() {
  static Logger instance("runtime.auth.robot_account");
  return instance;
}

// Runs once from bind_provider, before the class exists. The last statement constructs the Logger
// now instead of inside the first method that logs.
void init_names() {
  Names& n = names();
  n.sp = interned("_sp");
  n.sa_json_secret = interned("_sa_json_secret");
  n.scopes_field = interned("_scopes");
  n.credentials = interned("_credentials");
  n.build_credentials = interned("_build_credentials");
  n.scopes = interned("scopes");
  n.drive_scope = Immortal(nb::str("https://www.googleapis.com/auth/drive"));
  n.built = interned("RobotAccountAuthProvider: credentials built");
  n.invalidated = interned("RobotAccountAuthProvider: credentials cache invalidated");
  (void)logger();
}

void init_provider(nb::handle self, nb::object secret_provider, nb::object sa_json_secret, nb::object scopes) {
  const Names& n = names();
  nb::setattr(self, n.sp.get(), secret_provider);
  nb::setattr(self, n.sa_json_secret.get(), sa_json_secret);
  // The caller's own list when it names any scope; Drive access otherwise.
  if (truthy(scopes)) {
    // Stored without copying, so a list that the caller changes later also changes what the next
    // build requests.
    nb::setattr(self, n.scopes_field.get(), scopes);
  } else {
    // Both None and an empty list end up here. Each instance gets a list of its own, so editing
    // one provider's default scopes leaves the others alone.
    nb::list drive = new_list();
    drive.append(n.drive_scope.get());
    nb::setattr(self, n.scopes_field.get(), drive);
  }
  // None means "not built yet". get_client_credentials reads this attribute without a fallback, so
  // it has to exist from the start.
  nb::setattr(self, n.credentials.get(), nb::none());
}

nb::object build(nb::handle self) {
  const Names& n = names();
  // The initialisers follow the field order of KeySource. All three fields have the same type, so
  // a swapped pair would still compile. The attributes are read at each build, which lets a
  // changed scope list take effect after refresh().
  KeySource source{self.attr(n.sp.get()), self.attr(n.sa_json_secret.get()), self.attr(n.scopes_field.get())};
  nb::object credentials = build_credentials(source);
  // Reached only when the build succeeded; a refusal leaves as an exception and logs nothing here.
  // The level test avoids making the dict when debug output is off, and the dict carries the
  // scopes alone.
  if (logger().enabled(Level::debug)) {
    nb::dict extra = new_dict();
    dict_set(extra, n.scopes, self.attr(n.scopes_field.get()));
    logger().log(Level::debug, n.built.get(), nb::tuple(), extra);
  }
  return credentials;
}

// Never suspends: the test of the cache, the build and the store are one
// step on the loop, so concurrent first calls build once.
Coroutine get_client_credentials(nb::object self) {
  const Names& n = names();
  nb::object cached = self.attr(n.credentials.get());
  if (!cached.is_none()) co_return cached;
  // Goes through the instance's attribute instead of calling build directly, so an override in a
  // subclass is used. If it raises, nothing is stored, the cache stays None and the next call
  // tries again.
  nb::setattr(self, n.credentials.get(), self.attr(n.build_credentials.get())());
  co_return self.attr(n.credentials.get());
}

// The secret's name, the scopes and whether credentials are cached; never
// the key document, its path or the credentials themselves.
nb::str provider_repr(nb::handle self) {
  // A scopes list that contains the provider itself would lead back here; the guard then gives the
  // short form instead of recursing without end.
  ReprGuard guard(self);
  if (guard.recursive()) return recursive_repr(self);
  const Names& n = names();
  // The None fallbacks let an instance whose __init__ has not run still be printed: the missing
  // cache reads as None, so cached shows False.
  return entries_repr(self, {{"sa_json_secret", getattr_or(self, n.sa_json_secret.get(), Py_None)},
                             {"scopes", getattr_or(self, n.scopes_field.get(), Py_None)},
                             {"secret_provider", class_name_or_none(getattr_or(self, n.sp.get(), Py_None)), true},
                             {"cached", nb::bool_(!getattr_or(self, n.credentials.get(), Py_None).is_none())}});
}

Coroutine get_headers(nb::object) { co_return new_dict(); }

// Credentials already handed out stay with their holders; only the provider's own reference is
// dropped. Refreshing an empty cache is harmless and logs the same message.
Coroutine refresh(nb::object self) {
  const Names& n = names();
  logger().log(Level::debug, n.invalidated.get());
  nb::setattr(self, n.credentials.get(), nb::none());
  co_return nb::none();
}

}  // namespace

void bind_provider(nb::module_& module) {
  // This file and credentials.cpp each have their own string table, so both must be filled before
  // the class can be used.
  init_names();
  init_credentials();
  // The method names here must match the interned ones: get_client_credentials looks up
  // "_build_credentials" by name at run time.
  new_python_class(
      module, "RobotAccountAuthProvider", import_attr("quorbin_runtime.auth.base", "AuthProvider"),
      "Hands connectors that call Google APIs through Google's client libraries a credentials object, built "
      "from the robot account key that the secret `sa_json_secret` holds (the key document itself, or the "
      "path of a key file) and cached until refresh(). Adds nothing to HTTP requests.",
      {{"__init__",
        method("__init__", &init_provider, nb::kw_only(), nb::arg("secret_provider").none(),
               nb::arg("sa_json_secret").none(), nb::arg("scopes").none() = nb::none(),
               nb::sig("def __init__(self, *, secret_provider: quorbin_runtime.secrets.base.SecretProvider, "
                       "sa_json_secret: str, scopes: list[str] | None = None) -> None"),
               "Keeps where the key is looked up and the scopes to request (Google Drive access when none are "
               "given); nothing is read yet.")},
       {"_build_credentials",
        method("_build_credentials", &build, nb::sig("def _build_credentials(self) -> object"),
               "A new credentials object from the secret's current value; the cache is left alone.")},
       {"__repr__", method("__repr__", &provider_repr, nb::sig("def __repr__(self, /) -> str"))},
       {"get_headers",
        coroutine_method("get_headers", &get_headers, "async def get_headers(self) -> dict[str, str]: ...",
                         nb::arg("self"), "A new, empty mapping: credentials go to client libraries, not into headers.")},
       {"get_client_credentials",
        coroutine_method("get_client_credentials", &get_client_credentials,
                         "async def get_client_credentials(self) -> google.oauth2.service_account.Credentials: ...",
                         nb::arg("self"),
                         "The cached credentials object, built on first use; the same object until refresh().")},
       {"refresh", coroutine_method("refresh", &refresh, "async def refresh(self) -> None: ...", nb::arg("self"),
                                    "Drop the cached credentials; the next use reads the secret again.")}});
}

}  // namespace qb::robot_account
