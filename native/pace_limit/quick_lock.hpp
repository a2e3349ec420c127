// Entering a free asyncio.Lock without driving its coroutines.
//
// `async with lock:` on a stock asyncio.Lock that nobody holds or waits for
// never suspends: __aenter__ awaits acquire(), which only sets _locked, and
// __aexit__ calls release(), which only clears it and finds nobody to wake.
// Creating and driving those two coroutines costs more than the few float
// operations they would guard, so in that state the same stores are made
// directly; and a section that runs no Python code at all need not make
// them, since nothing can look at the lock in between. Anything else (a
// subclass, a patched class, acquire, release or _wake_up_first replaced on
// the instance, a held lock, waiters) is left to `async with`.
#pragma once

#include <optional>

#include <nanobind/nanobind.h>

namespace qb::pace_limit {
namespace nb = nanobind;

// Captures asyncio.Lock as it stands; called once when the module loads.
void init_quick_lock();

// The instance dict of `lock` when it is a stock asyncio.Lock that acquire()
// would take at once; else null (use async with).
nb::object free_lock_dict(nb::handle lock);

// Takes the lock whose dict free_lock_dict returned, before a section that
// runs Python code.
void take_quickly(nb::handle dict);

// Releases a lock taken by take_quickly: directly while it is still in the
// state that taking left, else through its release(), as __aexit__ would.
// An error of the release replaces `failure`, with `failure` as its context.
void leave_quickly(nb::handle lock, std::optional<nb::python_error>& failure);

}  // namespace qb::pace_limit
