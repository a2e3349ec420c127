// TokenBucket: the process-wide flood guard. A call takes tokens from a
// bucket that refills with elapsed time, or is refused at once.
#pragma once

#include <nanobind/nanobind.h>

#include "core/coroutine.hpp"
#include "core/gc.hpp"

namespace qb::pace_limit {
namespace nb = nanobind;

struct TokenBucket {
  double capacity;
  double refill_rate;
  double tokens;
  double last_refill;
  nb::object lock;  // an asyncio.Lock, serialising acquire on this bucket

  template <typename Visit>
  int visit_references(Visit&& visit) const {
    return visit_fields(visit, lock);
  }
  void clear_references() { reset_fields(lock); }

  // The lock, or None once the collector has cleared it.
  nb::object current_lock() const { return lock.is_valid() ? lock : nb::none(); }
};

// The bucket's coroutine method: takes `amount` tokens or raises
// PaceLimitExceeded.
Coroutine acquire(nb::object self, nb::object amount);

void bind_token_bucket(nb::module_& module);

}  // namespace qb::pace_limit
