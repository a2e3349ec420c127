#include "pace_limit/settings.hpp"

#include <atomic>
#include <utility>

#include "core/environment.hpp"
#include "core/lock.hpp"
#include "core/python.hpp"
#include "pace_limit/limiter.hpp"
#include "pace_limit/names.hpp"

namespace qb::pace_limit {

namespace {

constexpr const char* kEnabled = "QB_PACE_LIMIT_PER_IDENTITY_ENABLED";
constexpr const char* kLegacyEnabled = "QB_REST_PACE_LIMIT_ENABLED";

struct Setting {
  const char* canonical;
  const char* legacy;
  long fallback;
};

// In the order of the configuration tuple.
constexpr Setting kSettings[] = {
    {"QB_PACE_LIMIT_PER_IDENTITY_MAX_REQUESTS", "QB_REST_PACE_LIMIT_MAX_REQUESTS", 120},
    {"QB_PACE_LIMIT_PER_IDENTITY_WINDOW_SECONDS", "QB_REST_PACE_LIMIT_WINDOW_SECONDS", 60},
    {"QB_PACE_LIMIT_PER_IDENTITY_MAX_TRACKED_KEYS", "QB_REST_PACE_LIMIT_MAX_TRACKED_KEYS", 10000},
    {"QB_PACE_LIMIT_PER_IDENTITY_KEY_TTL_SECONDS", "QB_REST_PACE_LIMIT_KEY_TTL_SECONDS", 3600},
};

constexpr const char* kLegacyWarning =
    "QB_REST_PACE_LIMIT_ENABLED is deprecated; set QB_PACE_LIMIT_PER_IDENTITY_ENABLED=true instead "
    "(now applies to MCP and gRPC too, not just REST).";

// Set by the first warning: whichever thread sets it writes the one record.
std::atomic<bool> warned{false};

// The shared instance and the configuration it was built with. Never
// destroyed: it lives as long as the process.
struct SharedLimiter {
  GilSafeMutex mutex;  // guards the two fields; held for C++ work only
  nb::object limiter;
  nb::object config;
};

SharedLimiter& shared() {
  static SharedLimiter* state = new SharedLimiter();
  return *state;
}

// Element by element; the tuples hold exact ints, so no Python code runs.
bool same_config(nb::handle recorded, nb::handle resolved) {
  if (!recorded.is_valid()) return false;
  const int same = PyObject_RichCompareBool(recorded.ptr(), resolved.ptr(), Py_EQ);
  if (same < 0) throw nb::python_error();
  return same == 1;
}

nb::object pick(const Setting& setting) {
  nb::str canonical(setting.canonical);
  nb::int_ fallback(setting.fallback);
  std::optional<nb::str> value = env_get(canonical);
  if (value && !is_blank(*value)) return env_int(canonical, fallback);
  return env_int(nb::str(setting.legacy), fallback);
}

}  // namespace

bool truthy(nb::handle value) {
  if (value.is_none()) return false;
  return flag_is_true(value);
}

nb::object env_int(nb::handle name, nb::handle fallback) {
  std::optional<nb::str> value = env_get(name);
  if (!value || is_blank(*value)) return nb::borrow(fallback);
  PyObject* parsed = PyLong_FromUnicodeObject(value->ptr(), 10);
  if (parsed) return nb::steal(parsed);
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
  PyErr_Clear();
  return nb::borrow(fallback);
}

void warn_legacy_flag_once() {
  if (warned.exchange(true, std::memory_order_relaxed)) return;
  logger().log(Level::warning, nb::str(kLegacyWarning));
}

void reset_legacy_flag_warning() { warned.store(false, std::memory_order_relaxed); }

bool per_identity_enabled() {
  if (std::optional<nb::str> value = env_get(kEnabled)) return truthy(*value);
  std::optional<nb::str> legacy = env_get(kLegacyEnabled);
  if (legacy && truthy(*legacy)) {
    warn_legacy_flag_once();
    return true;
  }
  return false;
}

nb::tuple per_identity_config() {
  return nb::make_tuple(pick(kSettings[0]), pick(kSettings[1]), pick(kSettings[2]), pick(kSettings[3]));
}

// The mutex is only held while the recorded configuration is compared and
// the instance swapped; the candidate is built (and a bad setting refused)
// outside it, so no Python code ever runs under it. A thread that finds the
// configuration installed by another thread meanwhile takes that instance.
nb::object shared_limiter() {
  nb::tuple config = per_identity_config();
  SharedLimiter& state = shared();
  {
    GilSafeExclusiveGuard guard(state.mutex);
    if (state.limiter.is_valid() && same_config(state.config, config)) return state.limiter;
  }
  nb::object candidate = new_limiter(limiter_settings(config[0], config[1], config[2], config[3]));
  nb::object replaced_limiter;
  nb::object replaced_config;
  nb::object current;
  {
    GilSafeExclusiveGuard guard(state.mutex);
    if (state.limiter.is_valid() && same_config(state.config, config)) {
      current = state.limiter;
    } else {
      replaced_limiter = std::exchange(state.limiter, candidate);
      replaced_config = std::exchange(state.config, config);
      current = state.limiter;
    }
  }
  // What was replaced is released here, with the mutex free.
  return current;
}

void release_shared_limiter() {
  SharedLimiter& state = shared();
  nb::object limiter;
  nb::object config;
  {
    GilSafeExclusiveGuard guard(state.mutex);
    limiter = std::move(state.limiter);
    config = std::move(state.config);
  }
}

}  // namespace qb::pace_limit
