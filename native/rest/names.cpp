/*
 * Holds the strings, callables and classes that the REST code shares, in one process-wide Names
 * object. init_names fills it, and code that reads a field through names() depends on that call
 * having come first. Most entries are interned keys, while a few are imported objects that stay
 * fixed from then on. late takes the other route: it searches the module's live namespace on each
 * call, so a replaced function is picked up.
 */
#include "rest/names.hpp"

#include "core/dicts.hpp"

namespace qb::rest {

// The instance is created on the first call with its fields not yet filled. Callers share it by
// reference, so what init_names writes is seen everywhere.
Names& names() {
  static Names instance;
  return instance;
}

const Logger& logger() {
  static Logger instance("runtime.rest");
  return instance;
}

// The import_attr lines resolve their targets once, here. Replacing urllib.parse.quote afterwards,
// for instance, does not change what quote_all calls.
void init_names(nb::module_& module) {
  Names& n = names();
  n.qb_in = interned("qb_in");
  n.qb_wire_name = interned("qb_wire_name");
  n.qb_style = interned("qb_style");
  n.qb_explode = interned("qb_explode");
  n.qb_media_type = interned("qb_media_type");
  n.path = interned("path");
  n.query = interned("query");
  n.header = interned("header");
  n.body = interned("body");
  n.simple = interned("simple");
  n.form = interned("form");
  n.action = interned("action");
  n.application_json = interned("application/json");
  n.model_fields = interned("model_fields");
  n.json_schema_extra = interned("json_schema_extra");
  n.model_dump = interned("model_dump");
  n.model_validate = interned("model_validate");
  n.by_alias = interned("by_alias");
  n.exclude_none = interned("exclude_none");
  n.mode = interned("mode");
  n.json = interned("json");
  n.data = interned("data");
  n.files = interned("files");
  n.content = interned("content");
  n.validate = interned("validate");
  n.status_code = interned("status_code");
  n.headers = interned("headers");
  n.items = interned("items");
  n.get = interned("get");
  n.text = interned("text");
  n.raise_for_status = interned("raise_for_status");
  // Both spellings are kept because dict keys are case-sensitive: "content-type" does not find
  // "Content-Type".
  n.content_type_lower = interned("content-type");
  n.content_type = interned("Content-Type");
  n.name_attr = interned("__name__");
  n.connector_id = interned("connector_id");
  n.trace_id = interned("trace_id");
  n.method = interned("method");
  n.url = interned("url");
  n.params = interned("params");
  n.timeout = interned("timeout");
  n.trust_env = interned("trust_env");
  n.follow_redirects = interned("follow_redirects");
  n.verify = interned("verify");
  n.build_request = interned("build_request");
  n.send = interned("send");
  n.async_client = interned("AsyncClient");
  n.resolve_base_url = interned("resolve_base_url");
  n.resolve_auth_provider = interned("resolve_auth_provider");
  n.get_headers = interned("get_headers");
  n.get_query_params = interned("get_query_params");
  n.base_url_override = interned("_base_url_override");
  n.default_base_url = interned("default_base_url");
  n.upper = interned("upper");
  n.update = interned("update");
  n.keys = interned("keys");
  n.split_params_by_location = interned("split_params_by_location");
  // Some fields drop the leading underscore of the Python name they hold, so the string is what
  // must match the module's attribute.
  n.apply_path_template = interned("_apply_path_template");
  n.build_query_pairs = interned("_build_query_pairs");
  n.build_headers = interned("_build_headers");
  n.encode_request_body = interned("_encode_request_body");
  n.sanitize_url_for_log = interned("sanitize_url_for_log");
  n.assert_safe_destination = interned("assert_safe_destination");
  n.rest_trust_env = interned("rest_trust_env");
  n.httpx = interned("httpx");
  n.response_output = interned("RestResponseOutput");
  n.quote = Immortal(import_attr("urllib.parse", "quote"));
  n.b64decode = Immortal(import_attr("base64", "b64decode"));
  n.base_model = Immortal(import_attr("pydantic", "BaseModel"));
  n.super_ = Immortal(import_attr("builtins", "super"));
  n.executing_message = interned("Executing REST call");
  n.response_too_large = Immortal(import_attr("quorbin_runtime.errors", "ResponseTooLargeError"));
  // This is the namespace dict itself, not a copy, which is what lets late see later assignments.
  n.module_dict = Immortal(nb::borrow(module.attr("__dict__")));
  (void)logger();
}

// Needs module_dict, so it works only after init_names.
nb::object late(const Immortal& name) { return module_global(names().module_dict.get(), name); }

}  // namespace qb::rest
