// Plain data for the tenants file. The safe YAML writer represents the
// built-in types themselves and refuses their subclasses, and ids, names and
// document contents reach the ledger as whatever callers passed in; so what
// is written goes through here first.
#pragma once

#include <nanobind/nanobind.h>

namespace qb::tenant_ledger {
namespace nb = nanobind;

// An exact str holding the characters of a str or str subclass, copied
// without calling anything the subclass defines (its __str__ included).
nb::str plain_text(nb::handle text);

// A copy of `value` made of exact built-in types only: subclasses of str,
// int, float, bytes, dict, list, tuple and set become their base type
// (tuples become lists), and nothing the caller's classes define runs. A
// container that `value` holds in several places is copied once, and the
// copy is held in the same places.
// Raises yaml's RepresenterError, before anything is written, for what the
// file cannot hold or could not be read back from: other types, keys that
// are not scalars, two keys with the same plain text, and data nested
// deeper than kMaxPlainDepth (self-containing data included).
nb::object plain_data(nb::handle value);

inline constexpr int kMaxPlainDepth = 400;

}  // namespace qb::tenant_ledger
