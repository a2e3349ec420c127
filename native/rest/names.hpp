// Interned keys and cached objects of quorbin_runtime.rest.
#pragma once

#include <nanobind/nanobind.h>

#include "core/logging.hpp"
#include "core/python.hpp"

namespace qb::rest {

struct Names {
  // Field metadata keys.
  Immortal qb_in, qb_wire_name, qb_style, qb_explode, qb_media_type;
  // Locations and styles.
  Immortal path, query, header, body, simple, form, action;
  Immortal application_json;
  // Attribute and keyword names.
  Immortal model_fields, json_schema_extra, model_dump, model_validate, by_alias, exclude_none, mode, json;
  Immortal data, files, content, validate;
  Immortal status_code, headers, items, get, text, raise_for_status, content_type_lower;
  Immortal content_type, name_attr, connector_id, trace_id, method, url, params, timeout, trust_env,
      follow_redirects, verify, build_request, send, async_client, resolve_base_url, resolve_auth_provider,
      get_headers, get_query_params, base_url_override, default_base_url, upper, update, keys;
  // Names that execute_rest looks up in the module's namespace at each call.
  Immortal split_params_by_location, apply_path_template, build_query_pairs, build_headers,
      encode_request_body, sanitize_url_for_log, assert_safe_destination, rest_trust_env, httpx,
      response_output;
  // Cached callables and classes.
  Immortal quote, b64decode, base_model, super_, executing_message, response_too_large;
  Immortal module_dict;  // quorbin_runtime.rest's namespace
  Immortal rest_connector_class;
};

Names& names();

// The module's logger, "runtime.rest".
const Logger& logger();

void init_names(nb::module_& module);

// module.<name> as it stands now (applications and tests may replace it).
nb::object late(const Immortal& name);

}  // namespace qb::rest
