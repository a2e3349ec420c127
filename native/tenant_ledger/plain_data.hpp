// Plain data for the tenants file. The safe YAML writer represents the
// built-in types themselves and refuses their subclasses, and ids, names and
// document contents reach the ledger as whatever callers passed in; so what
// is written goes through here first.
#pragma once

#include <cstdint>

#include <nanobind/nanobind.h>

namespace qb::tenant_ledger {
namespace nb = nanobind;

// An exact str holding the characters of a str or str subclass, copied
// without calling anything the subclass defines (its __str__ included).
nb::str plain_text(nb::handle text);

// True when `text` (a str) holds a lone surrogate, which UTF-8 cannot encode
// and the reader cannot give back.
bool has_lone_surrogate(nb::handle text);

// A copy of the save's payload made of exact built-in types only:
// subclasses of str, int, float, bytes, dict, list, tuple and set become
// their base type (tuples become lists), and nothing the caller's classes
// define runs. Two forms that the reader gives back need the writer's help:
// a list of (key, value) tuples, as !!pairs and !!omap load, is copied as a
// `_Pairs` list, and an integer too long for decimal text as a `_HexInt`.
// A container that one configuration document (or any branch as deep)
// holds in several places is copied once, and the copy is held in the same
// places, so the writer keeps the sharing as anchors and aliases; nothing is
// shared between documents, so each document's block stands alone.
// Raises yaml's RepresenterError, before anything is written and naming
// where the value stands, for what the file cannot hold or could not be read
// back from: other types, keys that are not scalars, two keys with the same
// plain text, text with a lone surrogate, and data nested deeper than
// kMaxPlainDepth (self-containing data included).
nb::object plain_data(nb::handle payload);

inline constexpr int kMaxPlainDepth = 400;

// The depth of the payload's configuration documents: below the payload,
// its section, a tenant's connectors and a connector's list.
inline constexpr int kDocumentDepth = 4;

// Integers of more bits are written in hexadecimal: their decimal text may
// pass the interpreter's limit on digits (640 at the least).
inline constexpr std::uint64_t kMaxDecimalIntegerBits = 2048;

// Binds `_Pairs` and `_HexInt` and returns the safe dumper that represents
// them, as standard YAML: !!pairs, and a hexadecimal !!int.
nb::object install_plain_types(nb::handle safe_dumper);

}  // namespace qb::tenant_ledger
