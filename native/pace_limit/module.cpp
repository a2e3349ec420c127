// quorbin_runtime.pace_limit: the process-wide token bucket, the opt-in
// per-identity sliding-window limiter with its settings, and the keys that
// bindings count callers under.
#include <limits>
#include <optional>

#include <nanobind/nanobind.h>

#include "core/environment.hpp"
#include "core/errors.hpp"
#include "core/module_setup.hpp"
#include "core/python.hpp"
#include "pace_limit/clock.hpp"
#include "pace_limit/keys.hpp"
#include "pace_limit/limiter.hpp"
#include "pace_limit/names.hpp"
#include "pace_limit/quick_lock.hpp"
#include "pace_limit/result.hpp"
#include "pace_limit/settings.hpp"
#include "pace_limit/token_bucket.hpp"

namespace nb = nanobind;
using namespace qb::pace_limit;

namespace {

// float() of a variable's text, or of `fallback` when it is unset: a text
// that is not a number fails the import with float()'s ValueError.
nb::object float_setting(const char* name, const char* fallback) {
  std::optional<nb::str> value = qb::env_get(name);
  // The temporary str made from the fallback lives until the end of this full expression, so its
  // pointer stays valid during the parse.
  nb::object parsed = nb::steal(PyFloat_FromString(value ? value->ptr() : nb::str(fallback).ptr()));
  if (!parsed.is_valid()) throw nb::python_error();
  return parsed;
}

// QB_PACE_LIMIT_DISABLED keeps the bucket finite only for "0", "false" or
// "no" once lower-cased: not trimmed, so "false " disables it.
bool global_bucket_is_finite() {
  std::optional<nb::str> value = qb::env_get("QB_PACE_LIMIT_DISABLED");
  // An unset variable reads as "false", so the bucket is finite by default. "FALSE" keeps it
  // finite as well, while "off" is not in the list and disables it.
  nb::str folded = qb::lower(value ? nb::handle(*value) : nb::handle(nb::str("false")));
  for (const char* keeps : {"0", "false", "no"}) {
    if (PyUnicode_CompareWithASCIIString(folded.ptr(), keeps) == 0) return true;
  }
  return false;
}

// Finds the class through the module attribute, so bind_token_bucket must have run first.
nb::object new_bucket(nb::module_& m, nb::handle capacity, nb::handle refill_rate) {
  return m.attr("TokenBucket")(capacity, refill_rate);
}

}  // namespace

// The order of the steps matters: shared handles are filled before the buckets that use them are
// built, and classes are bound before instances of them are made. An exception from any step fails
// the import.
NB_MODULE(pace_limit, m) {
  qb::prepare_module();
  m.doc() = "Pace limits shared by every binding: the global token bucket and the per-identity limiter.";
  Names& n = names();

  // The logger first, then the meter and its counter, as the module has
  // always loaded; the bucket itself logs nothing.
  m.attr("logger") = logger().get();
  nb::object meter = qb::import_attr("opentelemetry.metrics", "get_meter")("runtime");
  m.attr("_meter") = meter;
  nb::object counter = meter.attr("create_counter")(
      "connector.pace_limit_rejections", nb::arg("unit") = "1",
      nb::arg("description") = "Requests rejected by the global token-bucket pace limiter");
  m.attr("_pace_limit_rejections") = counter;
  n.rejections_counter = qb::Immortal(counter);
  n.one = qb::Immortal(nb::int_(1));

  n.limit_exceeded = qb::Immortal(qb::new_exception(m, "PaceLimitExceeded", PyExc_Exception,
                                                    "A call refused by the global token bucket."));
  n.limit_message = qb::Immortal(nb::str(kGlobalLimitMessage));
  n.asyncio_lock = qb::Immortal(qb::import_attr("asyncio", "Lock"));
  // Records asyncio.Lock's methods as they are now, and later checks compare against them: a patch
  // applied before this import counts as stock, while a later one turns the quick path off. The
  // quick path reads this record without a null check, so it must exist before any bucket takes
  // its lock.
  init_quick_lock();
  bind_token_bucket(m);

  // Both numbers are parsed even when the bucket is disabled, so a malformed one fails the import
  // either way.
  nb::object burst = float_setting("QB_PACE_LIMIT_BURST", "50");
  nb::object rate = float_setting("QB_PACE_LIMIT_REFILL_RATE", "10.0");
  m.attr("burst") = burst;
  m.attr("rate") = rate;
  if (global_bucket_is_finite()) {
    m.attr("global_pace_limiter") = new_bucket(m, burst, rate);
  } else {
    // Still a TokenBucket, so users of global_pace_limiter need no separate path when it is
    // disabled. The burst and rate attributes keep the configured numbers, not infinity.
    nb::float_ infinity(std::numeric_limits<double>::infinity());
    m.attr("global_pace_limiter") = new_bucket(m, infinity, infinity);
  }

  bind_pace_limit_result(m);
  // Casts a PaceLimitResult to Python, which needs the class bound on the line above.
  keep_allowed_result();
  // new_limiter looks the class up by its C++ type, so it works only after this call.
  bind_limiter(m);

  m.def("_truthy", &truthy, nb::arg("value").none(), nb::sig("def _truthy(value: str | None) -> bool"),
        "The module's flag parser: \"1\", \"true\", \"yes\" or \"on\" after trimming, in any case.");
  m.def("_env_int", &env_int, nb::arg("name"), nb::arg("default"),
        nb::sig("def _env_int(name: str, default: int) -> int"),
        "An integer setting; `default` when unset, blank or not an integer.");
  m.def("_warn_legacy_rest_pace_limit_flag_once", &warn_legacy_flag_once,
        "Warns, once per process, that QB_REST_PACE_LIMIT_ENABLED is deprecated.");
  m.def("_reset_legacy_rest_pace_limit_flag_warning", &reset_legacy_flag_warning,
        "Forgets that the deprecation warning was written (for tests).");
  m.def("per_identity_pace_limit_enabled", &per_identity_enabled,
        "Whether the per-identity limiter is on (QB_PACE_LIMIT_PER_IDENTITY_ENABLED, or the deprecated "
        "QB_REST_PACE_LIMIT_ENABLED).");
  m.def("per_identity_pace_limit_config", &per_identity_config,
        nb::sig("def per_identity_pace_limit_config() -> tuple[int, int, int, int]"),
        "(max_requests, window_seconds, max_tracked_keys, key_ttl_seconds) from the environment.");
  m.def("get_per_identity_pace_limiter", &shared_limiter,
        nb::sig("def get_per_identity_pace_limiter() -> InMemoryPaceLimiter"),
        "The limiter every binding shares, built anew (empty) whenever its configuration changes.");

  // Sets the digest handle that both key functions below pass to OpenSSL. If SHA-256 cannot be
  // had, the import fails with a ValueError.
  init_keys();
  // The salt may be any object with a contiguous buffer, such as a bytearray, and is copied before
  // the GIL is released. The key has 6 + 16 = 22 characters.
  m.def("fingerprint_pace_limit_credential", &fingerprint_credential, nb::arg("token"), nb::kw_only(),
        nb::arg("salt"), nb::sig("def fingerprint_pace_limit_credential(token: str, *, salt: bytes) -> str"),
        "The key of a caller known by its credential: a slow salted digest (600000 PBKDF2 iterations, "
        "run without the GIL), \"token:\" and 16 hex digits.");
  // The fallback is used only when the principal is None, empty or "unknown"; otherwise it is
  // ignored, whatever its type. none() lets a None fallback reach the concatenation, which raises
  // the TypeError.
  m.def("identity_pace_limit_key", &identity_key, nb::arg("principal").none(), nb::kw_only(),
        nb::arg("fallback").none(),
        nb::sig("def identity_pace_limit_key(principal: str | None, *, fallback: str) -> str"),
        "The key of a caller known by its principal (\"principal:\" and 16 hex digits of its SHA-256), or "
        "\"addr:\" and the fallback for a caller without one.");

  // The shared instances die with the module's dict, before nanobind counts
  // the instances left at exit.
  m.attr("_native_state") = nb::capsule(&names(), [](void*) noexcept {
    // Clears the pointer as well as the reference, so a later allowed_result builds a new object
    // instead of returning a dead one.
    release_allowed_result();
    release_shared_limiter();
  });

  // Times already recorded are not converted, so a limiter used across a change of clock compares
  // readings from both.
  m.def("_set_monotonic_clock", &set_monotonic_clock, nb::arg("clock").none(),
        nb::sig("def _set_monotonic_clock(clock: collections.abc.Callable[[], float] | None) -> None"),
        "Reads time from `clock` instead of the monotonic clock, or from the real clock again for None "
        "(for tests).");
}
