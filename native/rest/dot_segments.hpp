// Dot segments made by filling a path template.
//
// "." and ".." are left alone by the quoting (dots are unreserved), and the
// HTTP client resolves such segments before it sends the request: with id
// "..", /invoices/{id}/pdf reaches /pdf. A segment can also become one from
// several values and the template's own dots, none of them a dot segment
// by itself: /files/{a}.{b} with two empty values is /files/., which the
// client sends as /files. A segment that holds a filled value and has
// become "." or ".." is refused, naming the parameters filled into it;
// segments written wholly in the template are the template's own business.
#pragma once

#include <vector>

#include <nanobind/nanobind.h>

namespace qb::rest {
namespace nb = nanobind;

// One substitution of the template, in the order it was made: every
// occurrence of `placeholder` in the text so far became `encoded`.
struct FilledParameter {
  nb::object wire;         // the parameter's wire name
  nb::object placeholder;  // "{" + wire + "}"
  nb::object encoded;      // its value as the path carries it
};

// Raises ValueError when a segment of the filled path (the text before any
// "?" or "#") that holds a filled value, an empty one included, is "." or
// "..". `path` is the text the substitutions made from `path_template`.
void refuse_filled_dot_segments(nb::handle path_template, const std::vector<FilledParameter>& filled,
                                nb::handle path);

// Raises ValueError when a parameter's own encoded value is "." or "..",
// wherever its placeholder stands (or when it stands nowhere).
void refuse_dot_value(nb::handle wire, nb::handle encoded);

}  // namespace qb::rest
