// The form in which an outbound URL may be shown: in a log record or in a
// repr.
#pragma once

#include <nanobind/nanobind.h>

namespace qb {
namespace nb = nanobind;

// The URL reduced to its scheme, host, port and path: user information,
// query string and fragment removed, an IPv6 host kept in brackets. A value
// that urlsplit refuses, or any other error of the reduction, gives
// "<invalid-url>".
nb::str log_safe_url(nb::handle raw_url);

}  // namespace qb
