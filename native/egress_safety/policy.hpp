// The synchronous rules of the egress policy: blocked addresses, the
// allowlist, the proxy switch and the reduced form of a URL for logs.
#pragma once

#include <nanobind/nanobind.h>

namespace qb::egress_safety {
namespace nb = nanobind;

// QB_REST_ALLOWED_HOSTS as a frozenset of host names; empty when unset or blank.
nb::object load_rest_allowed_hosts();

// QB_REST_TRUST_ENV is "1", "true" or "yes", trimmed, in any case.
bool rest_trust_env();

// Whether an ipaddress address object must not be contacted.
bool is_blocked_ip(nb::handle ip_obj);

// The same verdict read from the object's own properties (is_loopback,
// is_private, ...): the path of any object the native classification does
// not take, and the reference it is checked against.
bool is_blocked_ip_by_properties(nb::handle ip_obj);

// Whether `host` is the text of an IP address that is_blocked_ip refuses.
bool is_blocked_ip_literal(nb::handle host);

// The URL reduced to scheme, host, port and path; "<invalid-url>" when it
// cannot be split.
nb::str sanitize_url_for_log(nb::handle raw_url);

// A URL's host as the name rules read it, and how many trailing dots the
// URL wrote after it: the name httpx dials keeps them.
struct NormalisedHost {
  nb::str host;  // trimmed, lower-cased, without trailing dots
  Py_ssize_t trailing_dots;
};

// urlsplit's host (or ""), normalised.
NormalisedHost normalised_host(nb::handle split_url);

// text.rstrip(".")
nb::str strip_trailing_dots(nb::str text);

// text + "." * dots
nb::str with_trailing_dots(nb::str text, Py_ssize_t dots);

}  // namespace qb::egress_safety
