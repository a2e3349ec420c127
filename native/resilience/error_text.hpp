// The text of an error as the resilience records show it: every URL in it
// cut down to scheme, host, port and path, so no credential or query value
// reaches a log.
#pragma once

#include <nanobind/nanobind.h>

namespace qb::resilience {
namespace nb = nanobind;

// `text` with each URL reduced. A URL is a scheme (an ASCII letter, then
// letters, digits, "+", "-" or "."), "://", and what follows up to white
// space, a quotation mark or the end; its user information (up to the
// authority's last "@") and everything from the first "?" or "#" are removed.
// Text without a URL comes back as the same object.
nb::str reduce_urls(nb::handle text);

// reduce_urls(str(error)).
nb::str error_text_for_log(nb::handle error);

}  // namespace qb::resilience
