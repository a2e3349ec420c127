// The host, port and scheme of a plain http(s) URL, read the way
// urllib.parse.urlsplit reads them, without building its result.
//
// Only URLs whose answer is certain are taken: an exact ASCII str of
// printable characters (nothing urlsplit strips or removes), the scheme
// "http" or "https" in any case followed by "//", and a network location
// without brackets or a zone, whose port is absent or decimal digits within
// range. Everything else goes through urlsplit itself.
#pragma once

#include <optional>

#include <nanobind/nanobind.h>

namespace qb::egress_safety {
namespace nb = nanobind;

struct PlainUrl {
  nb::str host;                // hostname as the egress check normalises it: lower case, no trailing dots
  Py_ssize_t trailing_dots;    // the dots the hostname ended with, which httpx dials
  long port;                   // 0 when absent
  bool https;
};

std::optional<PlainUrl> split_plain_url(nb::handle url);

}  // namespace qb::egress_safety
