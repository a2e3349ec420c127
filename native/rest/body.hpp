// Request body encoding: the body value and media type of an action's input
// become the json/data/files/content keywords of the HTTP client's request.
#pragma once

#include <nanobind/nanobind.h>

namespace qb::rest {
namespace nb = nanobind;

// A dict of request keywords; empty when there is no body.
nb::dict encode_request_body(nb::handle body, nb::handle media_type);

// A model's dump (by alias, without None fields); any other value unchanged.
nb::object body_to_jsonable(nb::handle body);

// Whether a text is taken for padded standard base64 (at least 64 characters).
bool looks_base64(nb::handle value);

// The media type without parameters, lower-cased and trimmed:
// "Application/JSON; charset=utf-8" -> "application/json".
nb::str media_type_essence(nb::handle media_type);

}  // namespace qb::rest
