// Reads of the process environment, through os.environ at each call so that
// changes made by the application (or by tests) are seen at once.
#pragma once

#include <optional>

#include <nanobind/nanobind.h>

namespace qb {
namespace nb = nanobind;

// os.environ.get(name), or nothing when the variable is not set.
std::optional<nb::str> env_get(const char* name);
std::optional<nb::str> env_get(nb::handle name);

// A flag variable: true when set to one of `true_values` after trimming, in
// any case. Unset or anything else is false.
bool env_flag(const char* name, std::initializer_list<const char*> true_values = {"1", "true", "yes", "on"});

}  // namespace qb
