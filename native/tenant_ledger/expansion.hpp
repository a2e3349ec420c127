// The size a loaded YAML document would have with its aliases spelt out.
//
// A safe loader builds an alias as a second reference to the anchored node,
// so a few hundred bytes of nested aliases stay small in memory, and grow
// only when something walks them as a tree: turning a value into text, a
// validation walk, the next save. The tenants file is refused up front when
// that tree would be far larger than any real file.
#pragma once

#include <cstdint>

#include <nanobind/nanobind.h>

namespace qb::tenant_ledger {
namespace nb = nanobind;

// Above any real tenants file by orders of magnitude, and small enough that
// walking a tree of this size takes well under a second.
inline constexpr std::uint64_t kMaxExpandedSize = std::uint64_t{1} << 24;

// The values of `root` counted as a tree, each text and byte string adding
// its length, with every shared container counted once per place that holds
// it; stops counting once the total passes `limit`. A container met again
// inside itself (a recursive alias) counts as one value, as its text form
// prints it once.
std::uint64_t expanded_size(nb::handle root, std::uint64_t limit);

}  // namespace qb::tenant_ledger
