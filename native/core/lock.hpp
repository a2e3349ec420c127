// Mutexes that are safe to take while holding the GIL.
//
// The owner of a GilSafeRecursiveMutex may run Python code (and so release
// and retake the GIL) while it holds the mutex. A second thread that blocked
// on the mutex with the GIL in hand would deadlock with it, so waiting always
// happens with the GIL released: the uncontended path is a single try_lock.
//
// GilSafeMutex is the non-reentrant form, for state that is only touched by
// C++ code while the mutex is held: its owner must run no Python code (no
// call, no allocation that can start a collection) until it unlocks, since a
// finaliser that came back to the same mutex would wait for itself.
#pragma once

#include <mutex>

#include <nanobind/nanobind.h>

namespace qb {
namespace nb = nanobind;

template <typename Mutex>
class BasicGilSafeMutex {
 public:
  void lock() {
    if (mutex_.try_lock()) return;
    nb::gil_scoped_release released;
    mutex_.lock();
  }
  void unlock() { mutex_.unlock(); }

 private:
  Mutex mutex_;
};

using GilSafeRecursiveMutex = BasicGilSafeMutex<std::recursive_mutex>;
using GilSafeMutex = BasicGilSafeMutex<std::mutex>;

using GilSafeGuard = std::lock_guard<GilSafeRecursiveMutex>;
using GilSafeExclusiveGuard = std::lock_guard<GilSafeMutex>;

}  // namespace qb
