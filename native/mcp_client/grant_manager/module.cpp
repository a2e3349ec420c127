// quorbin_runtime.mcp_client.grant_manager: the MCP client's keeper of the
// bearer token for one (MCP server, user) pair.
#include <nanobind/nanobind.h>

#include "core/bounded_body.hpp"
#include "core/coroutine.hpp"
#include "core/gc.hpp"
#include "core/module_setup.hpp"
#include "core/python.hpp"
#include "mcp_client/grant_manager/acquisition.hpp"
#include "mcp_client/grant_manager/calls.hpp"
#include "mcp_client/grant_manager/entries.hpp"
#include "mcp_client/grant_manager/audience.hpp"
#include "mcp_client/grant_manager/exchange.hpp"
#include "mcp_client/grant_manager/manager.hpp"
#include "mcp_client/grant_manager/names.hpp"

namespace nb = nanobind;
using namespace qb::grant_manager;

namespace {

// The platform modules the manager calls, and the names it takes from them;
// each is looked up in this module's namespace at each call.
void import_platform(nb::module_& m) {
  // `names` only views its backing array. That array lives as long as `sources` because the list
  // is initialized in place; a Source that took its list from a shorter-lived one would be left
  // pointing at freed storage.
  struct Source {
    const char* module;
    std::initializer_list<const char*> names;
  };
  const Source sources[] = {
      {"quorbin_runtime.mcp_client.challenges", {"parse_www_authenticate"}},
      {"quorbin_runtime.mcp_client.config", {"McpClientConfig"}},
      {"quorbin_runtime.mcp_client.discovery", {"DiscoveryResult", "discover", "discovery_cache_for_config"}},
      {"quorbin_runtime.mcp_client.exceptions",
       {"McpAudienceMismatch", "McpOAuthConfigurationError", "McpTokenRefreshError"}},
      {"quorbin_runtime.mcp_client.oauth_flow", {"AuthorizationCodeFlow", "OAuthTokenSet"}},
      {"quorbin_runtime.mcp_client.storage", {"ClientRegistration"}},
      {"quorbin_runtime.mcp_client.token_storage",
       {"StoredOAuthTokens", "TokenStore", "make_token_store", "stored_from_oauth_response", "token_partition_key"}},
  };
  // Runs once, while the extension loads, so a module or name that can't be found fails the import
  // of the extension itself. Copying the attribute also fixes which replacements count: putting
  // another `discover` in this module's namespace takes effect, while rebinding it later in the
  // discovery module does not.
  for (const Source& source : sources) {
    nb::module_ module = nb::module_::import_(source.module);
    for (const char* name : source.names) m.attr(name) = module.attr(name);
  }
}

// The member pointer is a template argument, so every field gets its own plain function and
// nothing has to be captured. `self` arrives as an untyped handle, which nanobind does not check;
// state_of does.
template <nb::object GrantManager::*Field>
nb::object get_field(nb::handle self) {
  return value_of(state_of(self).*Field);
}

// Stores whatever object it is given, with no type check. The manager's reference to the old value
// is dropped here, which may destroy that value and run Python code.
template <nb::object GrantManager::*Field>
void set_field(nb::handle self, nb::object value) {
  state_of(self).*Field = std::move(value);
}

template <nb::object GrantManager::*Field>
void field(nb::class_<GrantManager>& cls, const char* name, const char* getter_sig) {
  // The signature applies to the getter alone. none() on the setter's argument lets Python assign
  // None, which nanobind would otherwise refuse; fields such as `_discovery` and `_memory` are
  // declared as possibly None.
  cls.def_prop_rw(name, &get_field<Field>, &set_field<Field>, nb::for_getter(nb::sig(getter_sig)),
                  nb::for_setter(nb::arg("value").none()));
}

// A hand-parsed entry (entries.hpp) as a coroutine method of the class.
void bind_entry(nb::handle cls, const char* name, nb::object entry, const char* stub, const char* doc) {
  // The entry is not made by nanobind's def, so the metadata a method normally gets is set by
  // hand: get_bearer_token, for example, gets the qualified name "GrantManager.get_bearer_token".
  // The class name is spelled out in that prefix and must follow any rename of the class.
  nb::object method = qb::coroutine_function(std::move(entry), stub);
  nb::setattr(method, "__module__", cls.attr("__module__"));
  nb::setattr(method, "__qualname__", nb::str("GrantManager.") + nb::str(name));
  nb::setattr(method, "__doc__", nb::str(doc));
  nb::setattr(cls, name, method);
}

void bind_manager(nb::module_& m) {
  // The manager owns Python references that can lead back to it, for example a `reauthorize`
  // callable bound to an object that holds the manager. The collector can free such a cycle only
  // if it sees every field, so a new field must also join visit_references and clear_references.
  nb::class_<GrantManager> cls(
      m, "GrantManager", nb::type_slots(qb::gc_slots<GrantManager>()), nb::is_weak_referenceable(),
      "The OAuth token keeper of the MCP client for one user and one protected MCP server.");
  set_manager_type(cls);

  // nanobind passes construct() raw storage, so the struct has to be built there with placement
  // new before a field is touched. Everything after `config` is keyword-only, and `user_id`,
  // having no default, is required. The types in the signature are for readers and stubs: the
  // parameters are plain objects, so the binding does not enforce them.
  cls.def("__init__", &construct, nb::arg("config").none(), nb::kw_only(), nb::arg("user_id").none(),
          nb::arg("token_store").none() = nb::none(), nb::arg("discovery").none() = nb::none(),
          nb::arg("registration").none() = nb::none(), nb::arg("auth_flow").none() = nb::none(),
          nb::arg("reauthorize").none() = nb::none(),
          nb::sig("def __init__(self, config: McpClientConfig, *, user_id: str, token_store: TokenStore | None = None, "
                  "discovery: DiscoveryResult | None = None, registration: ClientRegistration | None = None, "
                  "auth_flow: AuthorizationCodeFlow | None = None, "
                  "reauthorize: collections.abc.Callable[[], collections.abc.Awaitable[OAuthTokenSet]] | None = None) "
                  "-> None"),
          "A manager of the partition of `user_id` at the server of `config`; builds the token store and the "
          "authorization-code flow when none is given.");

  field<&GrantManager::config>(cls, "_config", "def _config(self) -> McpClientConfig");
  field<&GrantManager::user_id>(cls, "_user_id", "def _user_id(self) -> str");
  field<&GrantManager::store>(cls, "_store", "def _store(self) -> TokenStore");
  field<&GrantManager::discovery>(cls, "_discovery", "def _discovery(self) -> DiscoveryResult | None");
  field<&GrantManager::registration>(cls, "_registration", "def _registration(self) -> ClientRegistration | None");
  field<&GrantManager::flow>(cls, "_flow", "def _flow(self) -> AuthorizationCodeFlow");
  field<&GrantManager::reauthorize>(
      cls, "_reauthorize",
      "def _reauthorize(self) -> collections.abc.Callable[[], collections.abc.Awaitable[OAuthTokenSet]] | None");
  field<&GrantManager::refresh_lock>(cls, "_refresh_lock", "def _refresh_lock(self) -> asyncio.Lock");
  field<&GrantManager::memory>(cls, "_memory", "def _memory(self) -> StoredOAuthTokens | None");

  // Read-only, and not a constant: discovery fills in the issuer, so a key read before the first
  // discovery should not be kept for use after it.
  cls.def_prop_ro("partition_key", &partition_key, nb::sig("def partition_key(self) -> str"),
                  "The store key of this manager's partition (the issuer is empty before discovery).");
  // The coroutine functions take `self` as an owning object, which is kept in the coroutine frame,
  // so the manager outlives each suspension. The synchronous methods make do with a borrowed
  // handle because they return before the caller lets go.
  qb::def_coroutine(cls, "ensure_discovery", &ensure_discovery,
                    "async def ensure_discovery(self, *, www_authenticate: str | None = None) -> DiscoveryResult: ...",
                    nb::arg("self"), nb::kw_only(), nb::arg("www_authenticate").none() = nb::none(),
                    "The discovered authorization server, discovered on the first call.");
  cls.def("load_stored", &load_stored, nb::sig("def load_stored(self) -> StoredOAuthTokens | None"),
          "The partition's tokens: the ones this manager saved last, else the store's (none before discovery).");
  // Without none(), nanobind rejects `save_tokens(None)` with a TypeError before any C++ runs;
  // forgetting tokens is the job of discard_tokens.
  cls.def("save_tokens", &save_tokens, nb::arg("tokens"),
          nb::sig("def save_tokens(self, tokens: StoredOAuthTokens) -> None"),
          "Keeps `tokens` in memory, then writes them to the store.");
  cls.def("discard_tokens", &discard_tokens, "Forgets the partition's tokens, in memory and in the store.");
  cls.def("persist_oauth_token_set", &persist_oauth_token_set, nb::arg("token_set"), nb::kw_only(),
          nb::arg("issuer"),
          nb::sig("def persist_oauth_token_set(self, token_set: OAuthTokenSet, *, issuer: str) -> StoredOAuthTokens"),
          "Saves the tokens of an authorization as the partition's record and returns it.");
  cls.def("validate_access_token_audience", &validate_access_token_audience, nb::arg("access_token"),
          nb::sig("def validate_access_token_audience(self, access_token: str) -> None"),
          "Raises McpAudienceMismatch when a JWT's audience does not name this MCP server.");
  // The entry parses its own arguments, so the keywords and defaults in this text must be kept in
  // step with that parser by hand.
  bind_entry(cls, "get_bearer_token", get_bearer_token_entry(),
             "async def get_bearer_token(self, *, force_refresh: bool = False, "
             "http_client: httpx.AsyncClient | None = None) -> str: ...",
             "The access token to send: the stored one while usable, else refreshed, else newly authorized.");
  // Bound despite the underscore so that a subclass can override it: operations reach each other
  // through the instance's attribute when the instance is of a subclass.
  qb::def_coroutine(cls, "_run_reauthorize", &run_reauthorize,
                    "async def _run_reauthorize(self) -> OAuthTokenSet: ...", nb::arg("self"));
  // Must not be awaited by code that already holds `_refresh_lock`: asyncio.Lock is not reentrant,
  // so the task would wait for itself forever. Such a caller uses `_refresh_tokens_locked`.
  qb::def_coroutine(cls, "refresh_tokens", &refresh_tokens,
                    "async def refresh_tokens(self, stored: StoredOAuthTokens, *, "
                    "http_client: httpx.AsyncClient | None = None) -> StoredOAuthTokens: ...",
                    nb::arg("self"), nb::arg("stored").none(), nb::kw_only(),
                    nb::arg("http_client").none() = nb::none(),
                    "Exchanges the refresh token of `stored` for new tokens, holding the manager's lock.");
  // Takes no lock itself, so the caller must hold it. An override has to keep the `http_client`
  // keyword, since internal calls pass it by name.
  qb::def_coroutine(cls, "_refresh_tokens_locked", &refresh_tokens_locked,
                    "async def _refresh_tokens_locked(self, stored: StoredOAuthTokens, *, "
                    "http_client: httpx.AsyncClient | None = None) -> StoredOAuthTokens: ...",
                    nb::arg("self"), nb::arg("stored").none(), nb::kw_only(),
                    nb::arg("http_client").none() = nb::none());
  // `www_authenticate` may be None but has no default, so callers pass it even when the response
  // had no such header.
  bind_entry(cls, "handle_mcp_response", handle_mcp_response_entry(),
             "async def handle_mcp_response(self, status_code: int, www_authenticate: str | None) -> str: ...",
             "The MCP client's next step for an answer: \"ok\", \"forbidden\", \"retry\" or \"reauthorize\".");
}

}  // namespace

NB_MODULE(grant_manager, m) {
  qb::prepare_module();
  m.doc() = "The MCP client's OAuth token keeper: stored tokens, refresh, re-authorization and the audience check.";

  // The interned names come first because the operations look up attributes and module globals
  // through them; the platform names follow, and the class that uses both is bound last.
  init_names(m);
  m.attr("logger") = logger().get();
  import_platform(m);
  bind_manager(m);
  // none() lets None reach the function and come back as None instead of raising a TypeError. By
  // int()'s rules "3600" gives 3600, 3599.9 gives 3599, and "soon" gives None.
  m.def("_optional_int", &optional_int, nb::arg("value").none(), nb::sig("def _optional_int(value: object) -> int | None"),
        "int(value) for an int, float or str that converts; None otherwise.");

  // The result is a verdict and not a length: an empty body and one that just fits both give 0.
  qb::def_coroutine(m, "_read_body_within", &qb::read_body_within,
                    "async def _read_body_within(response: httpx.Response, limit: int) -> int: ...",
                    nb::arg("response"), nb::arg("limit"),
                    "Reads the body of `response`, sent with stream=True, within `limit` bytes and closes it; "
                    "0 when it fits, else the bound it passed. The authorization-code flow's exchange reads "
                    "its answer with it.");

  // Limits a star import to the class. The underscored helpers and the imported platform names
  // remain reachable as module attributes.
  nb::list exported = qb::new_list();
  exported.append("GrantManager");
  m.attr("__all__") = exported;
}
