/*
 * Implements a Python auth provider that turns one secret into a single query parameter. The
 * constructor stores where the key is found, the parameter's name and an empty cache; the first
 * get_query_params looks the key up, stores a one-entry dict, and hands out a copy, as later calls
 * do without a new lookup. refresh sets the cache back to None. The methods share a table of
 * strings that bind_provider fills before it creates the class.
 */
#include "auth/urlkey_query/provider.hpp"

#include "core/attributes.hpp"
#include "core/coroutine.hpp"
#include "core/dicts.hpp"
#include "core/logging.hpp"
#include "core/python.hpp"
#include "core/python_class.hpp"
#include "core/repr.hpp"

namespace qb::urlkey_query {

namespace {

struct Names {
  Immortal secret_provider, secret_key, name, cached, get_secret, param, resolving;
};

Names& names() {
  static Names instance;
  return instance;
}

const Logger& logger() {
  static Logger instance("runtime.auth.urlkey_query");
  return instance;
}

// The methods use these strings without checking them, so this has to run first. It also
// constructs the Logger ahead of the first lookup.
void init_names() {
  Names& n = names();
  n.secret_provider = interned("_secret_provider");
  n.secret_key = interned("_secret_key");
  n.name = interned("_name");
  n.cached = interned("_cached");
  n.get_secret = interned("get_secret");
  n.param = interned("param");
  n.resolving = interned("UrlkeyQueryAuthProvider: resolving secret");
  (void)logger();
}

void init_provider(nb::handle self, nb::object secret_provider, nb::object secret_key, nb::object name) {
  const Names& n = names();
  nb::setattr(self, n.secret_provider.get(), secret_provider);
  nb::setattr(self, n.secret_key.get(), secret_key);
  nb::setattr(self, n.name.get(), name);
  // get_query_params takes None as the sign to look the key up, and reads the attribute without a
  // fallback.
  nb::setattr(self, n.cached.get(), nb::none());
}

// dict(mapping): the caller gets a copy it may change freely.
nb::object copy_of(nb::handle mapping) {
  // An exact dict is copied directly. Anything else, a dict subclass included, goes through a call
  // to dict(), so its own way of listing keys and values counts.
  PyObject* copy = PyDict_CheckExact(mapping.ptr())
                       ? PyDict_Copy(mapping.ptr())
                       : PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), mapping.ptr());
  // Both calls return a new reference, or null with a Python error set, so one test covers them
  // and steal takes over the reference.
  if (!copy) throw nb::python_error();
  return nb::steal(copy);
}

// The lookup and the store run without a suspension point in between, so
// concurrent first calls on one loop look the key up once.
Coroutine get_query_params(nb::object self) {
  const Names& n = names();
  nb::object cached = self.attr(n.cached.get());
  if (cached.is_none()) {
    // Read once, so the logged name and the stored one agree.
    nb::object name = self.attr(n.name.get());
    if (logger().enabled(Level::debug)) {
      nb::dict extra = new_dict();
      dict_set(extra, n.param, name);
      // Logged before the lookup, so a failing one still leaves a trace. The extra data names the
      // parameter and leaves out the key.
      logger().log(Level::debug, n.resolving.get(), nb::tuple(), extra);
    }
    nb::object provider = self.attr(n.secret_provider.get());
    nb::object value = provider.attr(n.get_secret.get())(self.attr(n.secret_key.get()));
    // The dict is complete before it is stored. If get_secret raises, the cache stays None and the
    // next call looks again. With the name "api_key" and the secret "k1" the cache becomes
    // {"api_key": "k1"}.
    nb::dict filled = new_dict();
    dict_set(filled, name, value);
    nb::setattr(self, n.cached.get(), filled);
    cached = self.attr(n.cached.get());
  }
  // The cached dict itself is not handed out: a caller that adds its own parameters to the result
  // would otherwise change every later request.
  co_return copy_of(cached);
}

// Where the key is looked up and whether it is cached; never the key.
nb::str provider_repr(nb::handle self) {
  ReprGuard guard(self);
  if (guard.recursive()) return recursive_repr(self);
  const Names& n = names();
  // Missing attributes read as None, so a half-built instance can be printed too and shows cached
  // as False.
  return entries_repr(
      self, {{"name", getattr_or(self, n.name.get(), Py_None)},
             {"secret_key", getattr_or(self, n.secret_key.get(), Py_None)},
             {"secret_provider", class_name_or_none(getattr_or(self, n.secret_provider.get(), Py_None)), true},
             {"cached", nb::bool_(!getattr_or(self, n.cached.get(), Py_None).is_none())}});
}

// A fresh dict each time, so a caller may add headers to it without affecting another call.
Coroutine get_headers(nb::object) { co_return new_dict(); }

Coroutine refresh(nb::object self) {
  // The cache holds the parameter's name along with the key, so a changed _name also takes effect
  // only after this.
  nb::setattr(self, names().cached.get(), nb::none());
  co_return nb::none();
}

}  // namespace

void bind_provider(nb::module_& module) {
  init_names();
  // The constructor's arguments are keyword-only, and unlike the scopes of the robot account
  // provider, none of them has a default.
  new_python_class(
      module, "UrlkeyQueryAuthProvider", import_attr("quorbin_runtime.auth.base", "AuthProvider"),
      "Adds an API key to outbound calls as the query parameter `name`. The key is read from "
      "`secret_provider` under `secret_key` on first use and cached until refresh().",
      {{"__init__",
        method("__init__", &init_provider, nb::kw_only(), nb::arg("secret_provider").none(),
               nb::arg("secret_key").none(), nb::arg("name").none(),
               nb::sig("def __init__(self, *, secret_provider: quorbin_runtime.secrets.base.SecretProvider, "
                       "secret_key: str, name: str) -> None"),
               "Keeps where the key is looked up and the parameter's name; nothing is read yet.")},
       {"__repr__", method("__repr__", &provider_repr, nb::sig("def __repr__(self, /) -> str"))},
       {"get_headers", coroutine_method("get_headers", &get_headers, "async def get_headers(self) -> dict[str, str]: ...",
                                        nb::arg("self"), "A new, empty mapping: the key travels in the query string only.")},
       {"get_query_params",
        coroutine_method("get_query_params", &get_query_params, "async def get_query_params(self) -> dict[str, str]: ...",
                         nb::arg("self"), "A new mapping of the parameter's name to the API key, looked up on first use.")},
       {"refresh", coroutine_method("refresh", &refresh, "async def refresh(self) -> None: ...", nb::arg("self"),
                                    "Forget the cached key; the next get_query_params looks it up again.")}});
}

}  // namespace qb::urlkey_query
