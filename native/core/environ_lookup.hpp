// os.environ.get(name) for the hot paths, without the exception round trip.
//
// On the stock os.environ, Mapping.get answers a missing variable by letting
// _Environ.__getitem__ raise KeyError and catching it, which costs about a
// microsecond per read: more than the rest of a tenant or token check. When
// os.environ is still the stock object this does what __getitem__ does
// (encodekey, a lookup in _data, decodevalue) and answers a missing variable
// without raising. Anything else (os.environ replaced, its class or one of
// Mapping's methods patched, a `get` set on the instance) takes the ordinary
// os.environ.get call, so the answer is always the one Python would give.
#pragma once

#include <optional>

#include <nanobind/nanobind.h>

namespace qb {
namespace nb = nanobind;

// os.environ.get(name), or nothing when the variable is not set.
std::optional<nb::str> env_lookup(nb::handle name);

}  // namespace qb
