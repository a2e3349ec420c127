// Interned keys and cached objects of quorbin_runtime.mcp_client.grant_manager.
#pragma once

#include <nanobind/nanobind.h>

#include "core/logging.hpp"
#include "core/python.hpp"

namespace qb::grant_manager {
namespace nb = nanobind;

struct Names {
  // Attributes of the configuration, discovery, registration, flow and records.
  Immortal canonical_server_url, auth, token, refresh_lead_seconds, production, scopes, issuer,
      authorization_server, token_endpoint, client_id, access_token, token_type, expires_in, refresh_token, scope,
      user_id, mcp_server_url, is_expired, lead_seconds, get, save, delete_, flow_discovery, flow_registration,
      run_loopback_authorization, open_browser, model_copy, update, is_insufficient_scope, www_authenticate, cache, http_client, force_refresh,
      discovery, registration, lock, build_request, send, stream, post_method, data, headers, status_code, json, content_type,
      startswith, application_json, error, invalid_grant, aclose, timeout, verify, async_client, http_error,
      rstrip, slash, dot, count, authorization, grant_type, resource, decode, options, algorithms, verify_signature,
      verify_aud, aud, pyjwt_error, basic_auth_header;
  // Methods that one operation calls on another, for subclasses that override them.
  Immortal ensure_discovery, load_stored, save_tokens, discard_tokens, persist_oauth_token_set,
      validate_access_token_audience, refresh_tokens_locked, run_reauthorize;
  // Names looked up in the module's namespace at each call.
  Immortal discover, discovery_cache_for_config, parse_www_authenticate, make_token_store, token_partition_key,
      stored_from_oauth_response, authorization_code_flow, audience_mismatch, configuration_error,
      token_refresh_error;
  // The modules the manager uses.
  Immortal httpx, jwt, asyncio;
  // Texts of the system.
  Immortal empty, refresh_token_grant, forbidden, ok, reauthorize, retry, production_message;
  Immortal rs256, rs384, es256, hs256;
  Immortal int_2, int_200, int_401, int_403;
  Immortal lead_seconds_keyword;  // ("lead_seconds",), the kwnames of is_expired
  Immortal module_dict;
};

Names& names();

// "runtime.mcp_client.grant_manager": created when the module loads; the
// module writes no record, so no token, code or secret reaches a log.
const Logger& logger();

void init_names(nb::module_& module);

// module.<name> as it stands now (applications and tests may replace it).
nb::object late(const Immortal& name);

}  // namespace qb::grant_manager
