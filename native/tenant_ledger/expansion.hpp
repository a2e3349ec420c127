// What loading a tenants file would cost, measured on the composed node
// graph before anything is constructed.
//
// A safe loader builds an alias as a second reference to the anchored node,
// so sharing costs nothing until something copies the data apart. The load
// does that in known places: it walks the sections' levels (tenant,
// connector, configuration, key) as trees, aliases spelt out; the registry
// copies each configuration document on its own, keeping the sharing inside
// it; and the text form of a secret (or of a document's name) that the file
// gives as a list or map spells the whole value out, characters included. A
// shared text is one str object wherever it is used, so it is free.
// Each secret's key in the overlay store spells out its tenant id,
// connector id, configuration name and own key, so a secret costs their
// characters however the file shares them.
//
// Merge keys cost the constructor itself: it copies every merged mapping's
// entries into each mapping that merges it, so a chain of mappings each
// merging the one before costs the square of its length.
//
// An anchor used inside its own value is refused: the registry refuses such
// a document, a save cannot write one, and its text form hides how much of
// it is spelt out.
#pragma once

#include <cstdint>

#include <nanobind/nanobind.h>

namespace qb::tenant_ledger {
namespace nb = nanobind;

// Above any real file's cost besides its size, and small enough that a few
// hundred bytes cannot make the load take more than a second. The limits
// grow with the file, so a file that spells its data out always loads.
inline constexpr std::uint64_t kMaxExpandedSize = std::uint64_t{1} << 24;

// The entries that resolving merge keys may write besides the file's length.
// The constructor spends a few hundred nanoseconds on each.
inline constexpr std::uint64_t kMaxMergedEntries = std::uint64_t{1} << 20;

struct Expansion {
  // The values and characters that the load copies, counted as described
  // above (at most limit + 1).
  std::uint64_t cost = 0;
  // The entries that resolving merge keys writes: each mapping, counted once,
  // at the number of entries it flattens to (at most limit + 1).
  std::uint64_t merged = 0;
  // A node met again inside itself, when there is one; then nothing else is
  // measured.
  nb::object recursive;
};

// The walks keep their own stacks, so no nesting depth can overflow the C++
// one, and stop as soon as a count passes its limit.
Expansion expansion_of(nb::handle root, std::uint64_t cost_limit, std::uint64_t merged_limit);

}  // namespace qb::tenant_ledger
