// PaceLimitResult: the per-identity limiter's answer, a frozen record
// compared and hashed by value.
#pragma once

#include <nanobind/nanobind.h>

namespace qb::pace_limit {
namespace nb = nanobind;

struct PaceLimitResult {
  bool allowed;
  nb::object retry_after_seconds;  // an exact int
};

void bind_pace_limit_result(nb::module_& module);

// A refusal that tells the caller to come back in `seconds`.
nb::object refusal(nb::object seconds);

}  // namespace qb::pace_limit
