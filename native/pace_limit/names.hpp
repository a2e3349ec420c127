// Module-wide handles of quorbin_runtime.pace_limit, created once when the
// module loads.
#pragma once

#include "core/logging.hpp"
#include "core/python.hpp"

namespace qb::pace_limit {

inline constexpr const char* kGlobalLimitMessage = "Global pace limit exceeded. Please try again later.";

struct Names {
  Immortal rejections_counter;  // connector.pace_limit_rejections on the meter "runtime"
  Immortal one;                 // the int 1, the counter's increment
  Immortal limit_exceeded;      // PaceLimitExceeded
  Immortal limit_message;       // kGlobalLimitMessage as a str
  Immortal asyncio_lock;        // asyncio.Lock, what every bucket guards itself with
};

// PaceLimitResult(allowed=True, retry_after_seconds=0): one shared instance,
// since the record is frozen.
nb::object allowed_result();

// Builds the shared instance (when the module loads).
void keep_allowed_result();
void release_allowed_result();

// Filled by the module initialiser before anything else runs.
Names& names();

const Logger& logger();

}  // namespace qb::pace_limit
