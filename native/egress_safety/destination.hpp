// The egress check on one destination URL.
#pragma once

#include <nanobind/nanobind.h>

#include "core/coroutine.hpp"

namespace qb::egress_safety {
namespace nb = nanobind;

// Completes with None when `url` may be contacted; raises SsrfBlockedError
// when its host is blocked, not allowlisted, unresolvable or resolves to a
// blocked address. Resolution goes through the running loop's getaddrinfo.
Coroutine assert_safe_destination(nb::object url);

}  // namespace qb::egress_safety
