/*
 * Decides whether a call fits its key's sliding window, and binds the limiter to Python. Settings
 * are checked and converted once, into Python numbers for display and plain ones for the work. A
 * call then passes through consume, which reads the clock and prepares the key while Python code
 * may still run, and decide, which works on the table under the mutex. The result object is built
 * after the mutex is released.
 */
#include "pace_limit/limiter.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/errors.hpp"
#include "core/repr.hpp"
#include "pace_limit/clock.hpp"
#include "pace_limit/names.hpp"
#include "pace_limit/numbers.hpp"
#include "pace_limit/result.hpp"

namespace qb::pace_limit {

namespace {

// Converts before comparing, so 2.5 fails with operator.index's TypeError, not the ValueError.
// Comparing as Python ints lets a number of any size through.
nb::object positive_int(nb::handle value, const char* message) {
  nb::object number = to_index(value);
  const int sign = PyObject_RichCompareBool(number.ptr(), nb::int_(0).ptr(), Py_GT);
  if (sign < 0) throw nb::python_error();
  if (!sign) raise(PyExc_ValueError, message);
  return number;
}

// Clamps instead of failing: 2**70 does not fit, so its OverflowError is cleared and the largest
// std::size_t is used. Needs a positive number, since a negative one overflows too and would come
// out as unbounded.
std::size_t saturated_count(nb::handle number) {
  const unsigned long long count = PyLong_AsUnsignedLongLong(number.ptr());
  if (count == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(count);
}

// The key as an exact str: a str subclass is copied, so neither lookups nor
// the table's own releases ever run a caller's __eq__, __hash__ or __del__.
nb::object exact_text(nb::handle key) {
  if (PyUnicode_CheckExact(key.ptr())) return nb::borrow(key);
  if (!PyUnicode_Check(key.ptr())) {
    PyErr_Format(PyExc_TypeError, "pace-limit key must be str, not %.200s", Py_TYPE(key.ptr())->tp_name);
    throw nb::python_error();
  }
  PyObject* copy = PyUnicode_FromKindAndData(PyUnicode_KIND(key.ptr()), PyUnicode_DATA(key.ptr()),
                                             PyUnicode_GET_LENGTH(key.ptr()));
  if (!copy) throw nb::python_error();
  return nb::steal(copy);
}

// max(1, math.ceil(seconds)), with math.ceil's errors for infinity and NaN.
nb::object whole_seconds(double seconds) {
  const double rounded = std::ceil(seconds);
  if (!std::isfinite(rounded)) {
    PyLong_FromDouble(rounded);  // raises OverflowError or ValueError
    throw nb::python_error();
  }
  // A wait of 0.2 is already 1 after the ceiling; this catches 0.0, which floating-point rounding
  // in the subtraction can leave.
  if (rounded < 1.0) return nb::int_(1);
  // Just under 2**63 (about 9.22e18), so the cast cannot overflow.
  if (rounded < 9.2e18) return nb::steal(PyLong_FromLongLong(static_cast<long long>(rounded)));
  nb::object big = nb::steal(PyLong_FromDouble(rounded));
  if (!big.is_valid()) throw nb::python_error();
  return big;
}

// The settings as converted (exact ints, floats for the times) and the
// count of tracked keys, read under the mutex as tracked_key_count reads it.
nb::str limiter_repr(const PaceLimiter& limiter) {
  const LimiterSettings& settings = limiter.settings();
  return format("%U(max_requests=%R, window_seconds=%R, max_tracked_keys=%R, key_ttl_seconds=%R, tracked_keys=%zu)",
                class_name(instance_of(limiter)).ptr(), settings.max_requests.ptr(), settings.window_seconds.ptr(),
                settings.max_tracked_keys.ptr(), settings.key_ttl_seconds.ptr(), limiter.tracked_key_count());
}

}  // namespace

LimiterSettings limiter_settings(nb::handle max_requests, nb::handle window_seconds, nb::handle max_tracked_keys,
                                 nb::handle key_ttl_seconds) {
  nb::object requests = positive_int(max_requests, "max_requests must be > 0");
  nb::object window = positive_int(window_seconds, "window_seconds must be > 0");
  nb::object keys = positive_int(max_tracked_keys, "max_tracked_keys must be > 0");
  nb::object ttl = positive_int(key_ttl_seconds, "key_ttl_seconds must be > 0");
  // All four signs are checked before either time becomes a float, so a zero key_ttl_seconds is
  // reported ahead of the OverflowError that a window of 10**400 raises here.
  nb::object window_float = to_float(window);
  nb::object ttl_float = to_float(ttl);
  const std::size_t request_limit = saturated_count(requests);
  const std::size_t key_limit = saturated_count(keys);
  const double window_value = PyFloat_AS_DOUBLE(window_float.ptr());
  const double ttl_value = PyFloat_AS_DOUBLE(ttl_float.ptr());
  return LimiterSettings{std::move(requests), std::move(window_float), std::move(keys), std::move(ttl_float),
                         request_limit, window_value, key_limit, ttl_value};
}

nb::object PaceLimiter::consume(nb::handle key) {
  // Read before the mutex is taken, since the clock may be a Python callable set through
  // _set_monotonic_clock.
  const double now = monotonic_seconds();
  const double cutoff = now - settings_.window;
  nb::object text = exact_text(key);
  const Py_hash_t hash = PyObject_Hash(text.ptr());  // an exact str: cached, runs no Python code
  if (hash == -1) throw nb::python_error();
  const Decision decision = decide(text.ptr(), hash, now, cutoff);
  if (decision.allowed) return allowed_result();
  return refusal(whole_seconds(decision.retry_after));
}

// Everything under the mutex is C++ work on the table: no Python code can
// run while it is held, so no caller can come back to it on this thread.
PaceLimiter::Decision PaceLimiter::decide(PyObject* key, Py_hash_t hash, double now, double cutoff) {
  GilSafeExclusiveGuard guard(mutex_);
  // Runs before the lookup, so a key silent for the idle time-out comes back as a new entry
  // without call times, even if the window is longer.
  table_.drop_idle(now - settings_.idle_ttl);
  KeyTable::Index entry = table_.find(key, hash);
  // Refused calls touch the entry too, so a key that keeps being refused does not go idle.
  if (entry == KeyTable::kNone) entry = table_.insert(key, hash, now);
  else table_.touch(entry, now);
  CallTimes& times = table_.times(entry);
  while (times.size() != 0 && times.front() <= cutoff) times.pop_front();
  // With a limit of 2, a window of 60 and calls admitted at 0 and 10, a call at 30 is refused with
  // 0 + 60 - 30 = 30 seconds to wait; at 60 the cutoff is 0, the first time is popped and the call
  // is admitted. Refused calls are not recorded, so retrying does not lengthen the wait.
  if (times.size() >= settings_.request_limit) return {false, times.front() + settings_.window - now};
  times.push_back(now);
  // The current key is at the back of the recency order and the checked limit is at least 1, so it
  // survives. A refusal can skip this step: a new key has no times yet and is admitted, so a
  // refused call has added no key.
  table_.drop_least_recent(settings_.key_limit);
  return {true, 0.0};
}

std::size_t PaceLimiter::tracked_key_count() const {
  GilSafeExclusiveGuard guard(mutex_);
  return table_.size();
}

nb::object new_limiter(LimiterSettings settings) {
  // Allocates the Python object without constructing the C++ one; nanobind treats it as usable,
  // and destroys it later, only once it is marked ready.
  nb::object limiter = nb::inst_alloc(nb::type<PaceLimiter>());
  new (nb::inst_ptr<PaceLimiter>(limiter)) PaceLimiter(std::move(settings));
  nb::inst_mark_ready(limiter);
  return limiter;
}

void bind_limiter(nb::module_& module) {
  nb::class_<PaceLimiter> cls(module, "InMemoryPaceLimiter", nb::is_weak_referenceable(),
                              "Per-key sliding windows: at most `max_requests` calls per key within any "
                              "`window_seconds`, for at most `max_tracked_keys` keys, each dropped after "
                              "`key_ttl_seconds` without a call. Safe to share between threads.");
  // none() lets None through to to_index, so it fails with operator.index's TypeError like other
  // values that are not integers.
  cls.def(
      "__init__",
      [](PaceLimiter* self, nb::handle max_requests, nb::handle window_seconds, nb::handle max_tracked_keys,
         nb::handle key_ttl_seconds) {
        new (self) PaceLimiter(limiter_settings(max_requests, window_seconds, max_tracked_keys, key_ttl_seconds));
      },
      nb::kw_only(), nb::arg("max_requests").none(), nb::arg("window_seconds").none(),
      nb::arg("max_tracked_keys").none() = 10000, nb::arg("key_ttl_seconds").none() = 3600,
      nb::sig("def __init__(self, *, max_requests: int, window_seconds: int, max_tracked_keys: int = 10000, "
              "key_ttl_seconds: int = 3600) -> None"));
  cls.def("consume", &PaceLimiter::consume, nb::arg("key"), nb::sig("def consume(self, key: str) -> PaceLimitResult"),
          "Decide one call for `key`, recording it when it is admitted; never waits for capacity.");
  cls.def("__repr__", &limiter_repr, nb::sig("def __repr__(self, /) -> str"));
  cls.def_prop_ro("tracked_key_count", &PaceLimiter::tracked_key_count,
                  "The number of keys tracked; idle keys count until the next consume drops them.");
  // These properties return the kept Python objects, not the clamped counts: max_requests=2**70
  // reads back in full, and a window of 60 as 60.0.
  cls.def_prop_ro(
      "_max_requests", [](const PaceLimiter& limiter) { return limiter.settings().max_requests; },
      nb::sig("def _max_requests(self) -> int"));
  cls.def_prop_ro(
      "_window_seconds", [](const PaceLimiter& limiter) { return limiter.settings().window_seconds; },
      nb::sig("def _window_seconds(self) -> float"));
  cls.def_prop_ro(
      "_max_tracked_keys", [](const PaceLimiter& limiter) { return limiter.settings().max_tracked_keys; },
      nb::sig("def _max_tracked_keys(self) -> int"));
  cls.def_prop_ro(
      "_key_ttl_seconds", [](const PaceLimiter& limiter) { return limiter.settings().key_ttl_seconds; },
      nb::sig("def _key_ttl_seconds(self) -> float"));
}

}  // namespace qb::pace_limit
