#include "pace_limit/clock.hpp"

#include <cstdint>
#include <ctime>

namespace qb::pace_limit {

namespace {

// Owned; only touched with the GIL held.
PyObject* test_clock = nullptr;

// time.monotonic() reads CLOCK_MONOTONIC as whole nanoseconds and divides,
// exactly so when they make whole seconds; the same steps give the same double.
double read_monotonic() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::int64_t nanoseconds = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  if (nanoseconds % 1'000'000'000 == 0) return static_cast<double>(nanoseconds / 1'000'000'000);
  return static_cast<double>(nanoseconds) / 1e9;
}

}  // namespace

bool real_clock_in_use() { return test_clock == nullptr; }

double monotonic_seconds() {
  if (!test_clock) return read_monotonic();
  nb::object clock = nb::borrow(test_clock);  // the clock may uninstall itself
  nb::object reading = nb::steal(PyObject_CallNoArgs(clock.ptr()));
  if (!reading.is_valid()) throw nb::python_error();
  const double seconds = PyFloat_AsDouble(reading.ptr());
  if (seconds == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return seconds;
}

void set_monotonic_clock(nb::object clock) {
  PyObject* previous = test_clock;
  test_clock = clock.is_none() ? nullptr : clock.release().ptr();
  Py_XDECREF(previous);
}

}  // namespace qb::pace_limit
