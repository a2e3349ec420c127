// Reads of the process environment, through os.environ at each call so that
// changes made by the application (or by tests) are seen at once.
//
// On the stock os.environ, Mapping.get answers a missing variable by letting
// _Environ.__getitem__ raise KeyError and catching it, which costs about a
// microsecond per read: more than the rest of a tenant or token check. When
// os.environ is still the stock object this does what __getitem__ does
// (encodekey, a lookup in _data, decodevalue) and answers a missing variable
// without raising. Anything else (os.environ replaced, its class or one of
// Mapping's methods patched, a `get` set on the instance) takes the ordinary
// os.environ.get call, so the answer is always the one Python would give.
// On the stock path each variable's last read is kept with the bytes it was
// decoded from: while those are the bytes os.environ holds, the kept text is
// the answer and no Python encode or decode runs.
#pragma once

#include <optional>

#include <nanobind/nanobind.h>

namespace qb {
namespace nb = nanobind;

// os.environ.get(name), or nothing when the variable is not set; a value that
// is not a str (os.environ replaced by another mapping) is a TypeError.
std::optional<nb::str> env_get(nb::handle name);
std::optional<nb::str> env_get(const char* name);

// A flag's text: true when it is one of `true_values` after trimming, in any
// case. Anything else is false.
bool flag_is_true(nb::handle text, std::initializer_list<const char*> true_values = {"1", "true", "yes", "on"});

// A flag variable: flag_is_true of its value; unset is false.
bool env_flag(const char* name, std::initializer_list<const char*> true_values = {"1", "true", "yes", "on"});

}  // namespace qb
