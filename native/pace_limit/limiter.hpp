// InMemoryPaceLimiter: per-key sliding windows in one process, safe to call
// from many threads, with memory bounded by a cap on tracked keys and an
// idle time-out.
#pragma once

#include <cstddef>

#include <nanobind/nanobind.h>

#include "core/lock.hpp"
#include "pace_limit/key_table.hpp"

namespace qb::pace_limit {
namespace nb = nanobind;

// The four numbers of a limiter, checked and converted.
struct LimiterSettings {
  // As the caller gave them, converted: exact ints, and floats for the times.
  nb::object max_requests;
  nb::object window_seconds;
  nb::object max_tracked_keys;
  nb::object key_ttl_seconds;
  // What the work reads; counts beyond std::size_t behave as unbounded.
  std::size_t request_limit;
  double window;
  std::size_t key_limit;
  double idle_ttl;
};

// Checks the numbers in order, raising ValueError("<name> must be > 0") for
// the first that is zero or negative.
LimiterSettings limiter_settings(nb::handle max_requests, nb::handle window_seconds, nb::handle max_tracked_keys,
                                 nb::handle key_ttl_seconds);

class PaceLimiter {
 public:
  explicit PaceLimiter(LimiterSettings settings) : settings_(std::move(settings)) {}

  const LimiterSettings& settings() const { return settings_; }

  // One call for `key` (a str): a PaceLimitResult.
  nb::object consume(nb::handle key);
  std::size_t tracked_key_count() const;

 private:
  struct Decision {
    bool allowed;
    double retry_after;  // not yet rounded
  };
  Decision decide(PyObject* key, Py_hash_t hash, double now, double cutoff);

  LimiterSettings settings_;
  mutable GilSafeMutex mutex_;  // guards table_
  KeyTable table_;
};

// A new InMemoryPaceLimiter object for `settings`.
nb::object new_limiter(LimiterSettings settings);

void bind_limiter(nb::module_& module);

}  // namespace qb::pace_limit
