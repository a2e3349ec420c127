// A re-entrant mutex that is safe to take while holding the GIL.
//
// The owner may run Python code (and so release and retake the GIL) while it
// holds the mutex. A second thread that blocked on the mutex with the GIL in
// hand would deadlock with it, so waiting always happens with the GIL
// released: the uncontended path is a single try_lock.
#pragma once

#include <mutex>

#include <nanobind/nanobind.h>

namespace qb {
namespace nb = nanobind;

class GilSafeRecursiveMutex {
 public:
  void lock() {
    if (mutex_.try_lock()) return;
    nb::gil_scoped_release released;
    mutex_.lock();
  }
  void unlock() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

using GilSafeGuard = std::lock_guard<GilSafeRecursiveMutex>;

}  // namespace qb
