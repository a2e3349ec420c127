/*
 * Builds one process-wide table of the Python strings, integers and modules that the manager's
 * operations work with, so that they need not be created at each call. Loading the module runs
 * init_names, and nothing may read the table's entries before that. Platform functions and classes
 * are treated differently: the table holds just their names and the module's dict, and `late`
 * brings the two together at each call.
 */
#include "mcp_client/grant_manager/names.hpp"

#include "core/dicts.hpp"

namespace qb::grant_manager {

Names& names() {
  static Names instance;
  return instance;
}

const Logger& logger() {
  static Logger instance("runtime.mcp_client.grant_manager");
  return instance;
}

// The member is the C++ handle and the text is what Python sees. They differ in places: `delete_`
// avoids a C++ keyword, and `lock` holds the class name `Lock`. A misspelt text still loads and
// shows up only where it is used.
void init_names(nb::module_& module) {
  Names& n = names();
  n.canonical_server_url = interned("canonical_server_url");
  n.auth = interned("auth");
  n.token = interned("token");
  n.refresh_lead_seconds = interned("refresh_lead_seconds");
  n.production = interned("production");
  n.scopes = interned("scopes");
  n.issuer = interned("issuer");
  n.authorization_server = interned("authorization_server");
  n.token_endpoint = interned("token_endpoint");
  n.client_id = interned("client_id");
  n.access_token = interned("access_token");
  n.token_type = interned("token_type");
  n.expires_in = interned("expires_in");
  n.refresh_token = interned("refresh_token");
  n.scope = interned("scope");
  n.user_id = interned("user_id");
  n.mcp_server_url = interned("mcp_server_url");
  n.is_expired = interned("is_expired");
  n.lead_seconds = interned("lead_seconds");
  n.get = interned("get");
  n.save = interned("save");
  n.delete_ = interned("delete");
  // These two carry the underscore of private attributes; `n.discovery` and `n.registration` below
  // are separate, plain spellings.
  n.flow_discovery = interned("_discovery");
  n.flow_registration = interned("_registration");
  n.run_loopback_authorization = interned("run_loopback_authorization");
  n.open_browser = interned("open_browser");
  n.model_copy = interned("model_copy");
  n.update = interned("update");
  n.is_insufficient_scope = interned("is_insufficient_scope");
  n.www_authenticate = interned("www_authenticate");
  n.cache = interned("cache");
  n.http_client = interned("http_client");
  n.force_refresh = interned("force_refresh");
  n.discovery = interned("discovery");
  n.registration = interned("registration");
  n.lock = interned("Lock");
  n.build_request = interned("build_request");
  n.send = interned("send");
  n.stream = interned("stream");
  n.post_method = interned("POST");
  n.data = interned("data");
  n.headers = interned("headers");
  n.status_code = interned("status_code");
  n.json = interned("json");
  n.content_type = interned("content-type");
  n.startswith = interned("startswith");
  n.application_json = interned("application/json");
  n.error = interned("error");
  n.invalid_grant = interned("invalid_grant");
  n.aclose = interned("aclose");
  n.timeout = interned("timeout");
  n.verify = interned("verify");
  n.async_client = interned("AsyncClient");
  n.http_error = interned("HTTPError");
  n.rstrip = interned("rstrip");
  n.slash = interned("/");
  n.dot = interned(".");
  n.count = interned("count");
  n.authorization = interned("Authorization");
  n.grant_type = interned("grant_type");
  n.resource = interned("resource");
  n.decode = interned("decode");
  n.options = interned("options");
  n.algorithms = interned("algorithms");
  n.verify_signature = interned("verify_signature");
  n.verify_aud = interned("verify_aud");
  n.aud = interned("aud");
  n.pyjwt_error = interned("PyJWTError");
  n.basic_auth_header = interned("_basic_auth_header");

  // These must equal the names under which bind_manager puts the methods on the class, leading
  // underscores included, or a call through the instance misses the method and its override.
  n.ensure_discovery = interned("ensure_discovery");
  n.load_stored = interned("load_stored");
  n.save_tokens = interned("save_tokens");
  n.discard_tokens = interned("discard_tokens");
  n.persist_oauth_token_set = interned("persist_oauth_token_set");
  n.validate_access_token_audience = interned("validate_access_token_audience");
  n.refresh_tokens_locked = interned("_refresh_tokens_locked");
  n.run_reauthorize = interned("_run_reauthorize");

  // Each name in this group must also be listed in import_platform, which puts it into the
  // namespace that `late` searches.
  n.discover = interned("discover");
  n.discovery_cache_for_config = interned("discovery_cache_for_config");
  n.parse_www_authenticate = interned("parse_www_authenticate");
  n.make_token_store = interned("make_token_store");
  n.token_partition_key = interned("token_partition_key");
  n.stored_from_oauth_response = interned("stored_from_oauth_response");
  n.authorization_code_flow = interned("AuthorizationCodeFlow");
  n.audience_mismatch = interned("McpAudienceMismatch");
  n.configuration_error = interned("McpOAuthConfigurationError");
  n.token_refresh_error = interned("McpTokenRefreshError");
  n.httpx = Immortal(nb::module_::import_("httpx"));
  n.jwt = Immortal(nb::module_::import_("jwt"));
  n.asyncio = Immortal(nb::module_::import_("asyncio"));

  n.empty = interned("");
  n.refresh_token_grant = interned("refresh_token");
  n.forbidden = interned("forbidden");
  n.ok = interned("ok");
  n.reauthorize = interned("reauthorize");
  n.retry = interned("retry");
  n.production_message = interned(
      "Production mode requires a reauthorize callback; complete OAuth at auth.redirect.url via "
      "start_authorization / complete_authorization_with_callback_url, or inject GrantManager(reauthorize=...).");
  n.rs256 = interned("RS256");
  n.rs384 = interned("RS384");
  n.es256 = interned("ES256");
  n.hs256 = interned("HS256");
  // CPython shares small integers only up to 256, so a 401 that comes from elsewhere is usually
  // another object than `int_401`. Compare these by value, not by identity.
  n.int_2 = Immortal(nb::int_(2));
  n.int_200 = Immortal(nb::int_(200));
  n.int_401 = Immortal(nb::int_(401));
  n.int_403 = Immortal(nb::int_(403));
  // Uses `n.lead_seconds`, so it must stay below the line that fills it.
  n.lead_seconds_keyword = Immortal(nb::make_tuple(n.lead_seconds.get()));
  // This is the live dict, not a copy: import_platform adds the platform names after this function
  // has returned, and `late` still finds them.
  n.module_dict = Immortal(nb::borrow(module.attr("__dict__")));
  (void)logger();
}

// Needs the dict that init_names saved. Callers should use the result at once, since a cached one
// would miss a later replacement.
nb::object late(const Immortal& name) { return module_global(names().module_dict.get(), name); }

}  // namespace qb::grant_manager
