// Parameter encoding: where each field of an action's input model travels
// (path, query, header, body) and how it is serialised (OpenAPI 3 styles
// simple and form, with the explode flag).
#pragma once

#include <nanobind/nanobind.h>

namespace qb::rest {
namespace nb = nanobind;

// The field's json_schema_extra when it is a dict, else a new empty dict.
nb::object field_extra(nb::handle model, nb::handle name);

// (path map, query map, header map, body or None, media type or None); each
// map is wire name -> (value, style, explode) in field order.
nb::tuple split_params_by_location(nb::handle params);

// One parameter value as text (path, header), or for the query a text, a
// list of texts or a list of (name, value) pairs.
nb::object encode_param_value(nb::handle value, nb::handle style, nb::handle explode, nb::handle location);

nb::object apply_path_template(nb::handle path_template, nb::handle path_params);
nb::list build_query_pairs(nb::handle query_params);
nb::dict build_headers(nb::handle header_params);

// urllib.parse.quote(text, safe=""), computed in place for ASCII text.
nb::str quote_all(nb::handle text);

}  // namespace qb::rest
