// What the listener reads from a redirect: the callback path it expects, the
// query's parameters, and the two pages it answers with.
#pragma once

#include <string_view>

#include <nanobind/nanobind.h>

namespace qb::callback_listener {
namespace nb = nanobind;

// The answer pages; nothing in them comes from the request.
inline constexpr std::string_view kSuccessPage =
    "<html><body><h1>Authorization complete</h1><p>You can close this window and return to quorbin.</p></body></html>";
inline constexpr std::string_view kErrorPage =
    "<html><body><h1>Authorization failed</h1><p>Return to quorbin and try again.</p></body></html>";

// The callback path: blanks trimmed, "/callback" when nothing is left, a
// leading "/" added when missing; nothing else is touched.
nb::str normalize_path(nb::str path);

// The first value listed under `key`; None when the key is absent or its
// list is empty.
nb::object first_value(nb::handle qs, nb::handle key);

// The AuthorizationCallback of a redirect's query string.
nb::object callback_from_query(nb::handle query);

}  // namespace qb::callback_listener
