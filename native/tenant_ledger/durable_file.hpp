// Whole-file reads and crash-safe replacements, with the GIL released while
// the system calls run.
#pragma once

#include <string>

#include <nanobind/nanobind.h>

namespace qb::tenant_ledger {
namespace nb = nanobind;

// The whole content of the file at `path` (a path-like object).
std::string read_file(nb::handle path);

// Replaces the file at `target` with `content` through the sibling `temporary`:
// the temporary is opened without following a symbolic link, made readable
// and writable by its owner only (also when it is left over from an earlier
// attempt), written, synced and renamed onto `target`, and the directory is
// synced after, so a crash leaves either the old file or the new one whole.
void replace_file(nb::handle temporary, nb::handle target, nb::handle directory, nb::str content);

}  // namespace qb::tenant_ledger
