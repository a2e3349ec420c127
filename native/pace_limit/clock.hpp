// The monotonic clock that both limiters read: the reading time.monotonic()
// would give, in seconds. Tests may put a clock of their own in its place.
#pragma once

#include <nanobind/nanobind.h>

namespace qb::pace_limit {
namespace nb = nanobind;

// Seconds on the monotonic clock. With a test clock installed, float() of
// what it returns (and its errors, as nb::python_error).
double monotonic_seconds();

// Whether monotonic_seconds() reads the real clock (and so runs no Python code).
bool real_clock_in_use();

// Installs `clock` (a callable returning seconds), or the real clock again
// for None.
void set_monotonic_clock(nb::object clock);

}  // namespace qb::pace_limit
