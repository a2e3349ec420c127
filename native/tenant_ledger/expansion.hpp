// The size a YAML document would have with its aliases spelt out, measured on
// the composed node graph before anything is constructed.
//
// A safe loader builds an alias as a second reference to the anchored node,
// so a few hundred bytes of nested aliases stay small in memory, and grow
// only when something walks them as a tree: turning a value into text, a
// validation walk, the next save. Merge keys cost the constructor itself: it
// copies every merged mapping's entries into each mapping that merges it, so
// a chain of mappings each merging the one before costs the square of its
// length. The tenants file is refused before construction when either would
// be far larger than any real file.
#pragma once

#include <cstdint>

#include <nanobind/nanobind.h>

namespace qb::tenant_ledger {
namespace nb = nanobind;

// Above any real tenants file by orders of magnitude, and small enough that
// walking a tree of this size takes well under a second.
inline constexpr std::uint64_t kMaxExpandedSize = std::uint64_t{1} << 24;

// The entries that resolving merge keys may write. A real file's mappings
// flatten to fewer entries than it has characters; the constructor spends a
// few hundred nanoseconds on each.
inline constexpr std::uint64_t kMaxMergedEntries = std::uint64_t{1} << 20;

struct Expansion {
  // The nodes counted as a tree, each scalar adding its length, with every
  // shared node counted once per place that holds it. A merge key's value is
  // counted as any other value, which is at least the size it flattens to.
  std::uint64_t tree = 0;
  // The entries that resolving merge keys writes: each mapping, counted once,
  // at the number of entries it flattens to.
  std::uint64_t merged = 0;
};

// The expansion of the composed node `root`. The walk visits each node once,
// keeps its own stack, and stops as soon as a count passes its limit (which
// it then reports as limit + 1). A node met again inside itself (a
// recursive alias) counts as one value.
Expansion expansion_of(nb::handle root, std::uint64_t tree_limit, std::uint64_t merged_limit);

}  // namespace qb::tenant_ledger
