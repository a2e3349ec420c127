// The host name the HTTP client dials for a URL's host.
//
// httpx sends a host that is not ASCII through the idna package (IDNA 2008,
// without UTS 46 mapping), while the interpreter's resolver would encode the
// same text with its own IDNA 2003 codec: "faß" is "xn--fa-hia" to the one
// and "fass" to the other, two names a zone may answer differently. The
// egress check resolves the name httpx will dial, so that the name judged is
// the name connected to.
//
// That name keeps its trailing dot: "api.example." is absolute, and the
// resolver looks it up as it stands, while "api.example" is relative and
// meets the resolver's search list first (with ndots above its dot count,
// "api.example.corp.test" is asked before it). A zone behind the search
// list would otherwise answer for a name that is never connected to.
#pragma once

#include <nanobind/nanobind.h>

namespace qb::egress_safety {
namespace nb = nanobind;

inline constexpr const char* kNotIdnaHost = "url host is not a valid IDNA host name";

// The ASCII name dialled for a host trimmed and lower-cased, its trailing
// dots kept: the host itself when it is ASCII or an IPv6 literal (which
// httpx keeps as it is); otherwise idna.encode(host) as httpx calls it,
// with the trailing dot that a final full stop of any kind leaves. A host
// the idna package refuses (httpx refuses its URL) raises SsrfBlockedError
// with the idna error as its context.
nb::str dialled_name(nb::str host);

}  // namespace qb::egress_safety
