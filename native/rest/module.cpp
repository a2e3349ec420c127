// quorbin_runtime.rest: the executor of outbound REST calls, with its
// parameter and body encoding.
#include <nanobind/nanobind.h>

#include "core/module_setup.hpp"
#include "core/python.hpp"
#include "rest/body.hpp"
#include "rest/connector.hpp"
#include "rest/names.hpp"
#include "rest/parameters.hpp"

namespace nb = nanobind;
using namespace qb::rest;

// An exception from any step here makes the import fail, so a missing dependency shows at import
// and not at the first call.
NB_MODULE(rest, m) {
  qb::prepare_module();
  m.doc() = "Outbound REST calls of generated connectors: parameter and body encoding, the request, the answer.";

  // Comes before bind_connector, which reads the Names table and adds the connector class to it.
  init_names(m);
  m.attr("logger") = logger().get();
  m.attr("httpx") = nb::module_::import_("httpx");
  nb::module_ egress = nb::module_::import_("quorbin_runtime.egress_safety");
  // Binds the objects as they are now: replacing one later in quorbin_runtime.egress_safety does
  // not change the attribute here.
  for (const char* name : {"SsrfBlockedError", "assert_safe_destination", "rest_trust_env", "sanitize_url_for_log"}) {
    m.attr(name) = egress.attr(name);
  }

  // The order of the five results is a contract: execute_rest takes them by position and raises
  // ValueError for any other number.
  m.def("split_params_by_location", &split_params_by_location, nb::arg("params"),
        nb::sig("def split_params_by_location(params: pydantic.BaseModel) -> tuple[dict[str, tuple[object, str | None, "
                "bool | None]], dict[str, tuple[object, str | None, bool | None]], dict[str, tuple[object, str | None, "
                "bool | None]], object, str | None]"),
        "The path, query and header parameter maps, the body and its media type, from the fields' metadata.");
  m.def("encode_param_value", &encode_param_value, nb::arg("value").none(), nb::kw_only(), nb::arg("style").none(),
        nb::arg("explode").none(), nb::arg("location").none(),
        nb::sig("def encode_param_value(value: object, *, style: str | None, explode: bool | None, location: str) "
                "-> str | list[str] | list[tuple[str, str]]"),
        "One parameter value serialised for its location (simple style for path and header, form for query).");
  m.def("_field_extra", &field_extra, nb::arg("model"), nb::arg("name"),
        nb::sig("def _field_extra(model: pydantic.BaseModel, name: str) -> dict[str, object]"));
  m.def("_apply_path_template", &apply_path_template, nb::arg("template"), nb::arg("path_params"),
        nb::sig("def _apply_path_template(template: str, path_params: dict[str, tuple[object, str | None, bool | None]]) -> str"));
  // A list of pairs and not a dict, because a query may repeat a name, as in a=1, a=3.
  m.def("_build_query_pairs", &build_query_pairs, nb::arg("query_params"),
        nb::sig("def _build_query_pairs(query_params: dict[str, tuple[object, str | None, bool | None]]) -> list[tuple[str, str]]"));
  m.def("_build_headers", &build_headers, nb::arg("header_params"),
        nb::sig("def _build_headers(header_params: dict[str, tuple[object, str | None, bool | None]]) -> dict[str, str]"));
  // The keys must be keywords that the HTTP client's build_request accepts, since execute_rest
  // merges this dict into them unchanged.
  m.def("_encode_request_body", &encode_request_body, nb::arg("body").none(), nb::arg("media_type").none(),
        nb::sig("def _encode_request_body(body: object, media_type: str | None) -> dict[str, object]"));
  m.def("_body_to_jsonable", &body_to_jsonable, nb::arg("body").none(),
        nb::sig("def _body_to_jsonable(body: object) -> object"));
  // looks_base64 takes any handle; the lambda's nb::str parameter makes the binding reject other
  // types with a TypeError before it runs.
  m.def("_looks_base64", [](nb::str value) { return looks_base64(value); }, nb::arg("value"),
        nb::sig("def _looks_base64(value: str) -> bool"));

  bind_connector(m);

  nb::list exported = qb::new_list();
  // Limits a star import to these names. The underscored helpers, logger and httpx stay reachable
  // as attributes.
  for (const char* name :
       {"RestResponseOutput", "RestConnector", "SsrfBlockedError", "encode_param_value", "split_params_by_location"}) {
    exported.append(name);
  }
  m.attr("__all__") = exported;
}
