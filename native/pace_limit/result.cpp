/*
 * Builds, compares and pickles an immutable answer made of a flag and a count of seconds, and
 * exposes it to Python. Python callers construct it through `__init__` or unpickling, both of
 * which pass the seconds through to_index, while C++ callers use refusal. Equality, hash and
 * pickled state all rest on the same two fields, so they must change together.
 */
#include "pace_limit/result.hpp"

#include "core/python.hpp"
#include "pace_limit/numbers.hpp"

namespace qb::pace_limit {

namespace {

// A foreign type gives NotImplemented, not False, so Python can still try the other operand's
// `__eq__`.
nb::object result_eq(const PaceLimitResult& self, nb::handle other) {
  if (!nb::isinstance<PaceLimitResult>(other)) return nb::borrow(Py_NotImplemented);
  const PaceLimitResult& that = nb::cast<const PaceLimitResult&>(other);
  if (self.allowed != that.allowed) return nb::bool_(false);
  // Both are exact ints: the comparison runs no Python code.
  const int same = PyObject_RichCompareBool(self.retry_after_seconds.ptr(), that.retry_after_seconds.ptr(), Py_EQ);
  if (same < 0) throw nb::python_error();
  return nb::bool_(same == 1);
}

// Hashes the pair that result_eq compares, so equal results share a hash; -1 is CPython's error
// marker, never a valid hash.
Py_hash_t result_hash(const PaceLimitResult& self) {
  nb::tuple key = nb::make_tuple(nb::bool_(self.allowed), self.retry_after_seconds);
  const Py_hash_t hash = PyObject_Hash(key.ptr());
  if (hash == -1) throw nb::python_error();
  return hash;
}

nb::str result_repr(const PaceLimitResult& self) {
  return format("PaceLimitResult(allowed=%s, retry_after_seconds=%R)", self.allowed ? "True" : "False",
                self.retry_after_seconds.ptr());
}

nb::tuple result_state(const PaceLimitResult& self) {
  return nb::make_tuple(nb::bool_(self.allowed), self.retry_after_seconds);
}

// Unpickling skips `__init__`, so the record is constructed here in raw storage; the size check
// must precede the indexing.
void result_set_state(PaceLimitResult* self, nb::tuple state) {
  if (state.size() != 2) throw nb::value_error("PaceLimitResult state must hold two fields");
  new (self) PaceLimitResult{nb::cast<bool>(state[0]), to_index(state[1])};
}

}  // namespace

// `seconds` is stored unconverted: the caller must pass an exact int, which result_eq relies on.
nb::object refusal(nb::object seconds) { return nb::cast(PaceLimitResult{false, std::move(seconds)}); }

void bind_pace_limit_result(nb::module_& module) {
  nb::class_<PaceLimitResult> cls(module, "PaceLimitResult", nb::is_weak_referenceable(),
                                  "The per-identity limiter's answer: whether the call may proceed and, when it "
                                  "may not, the whole seconds until it can.");
  cls.def(
      "__init__",
      [](PaceLimitResult* self, bool allowed, nb::handle retry_after_seconds) {
        new (self) PaceLimitResult{allowed, to_index(retry_after_seconds)};
      },
      nb::arg("allowed"), nb::arg("retry_after_seconds") = 0,
      nb::sig("def __init__(self, allowed: bool, retry_after_seconds: int = 0) -> None"));
  // Both properties lack setters, which keeps the hash stable while a result sits in a set or
  // dict.
  cls.def_prop_ro(
      "allowed", [](const PaceLimitResult& result) { return result.allowed; }, "Whether the call may proceed.");
  cls.def_prop_ro(
      "retry_after_seconds", [](const PaceLimitResult& result) { return result.retry_after_seconds; },
      nb::sig("def retry_after_seconds(self) -> int"),
      "0 when allowed; else the whole seconds until the key's oldest admitted call leaves the window.");
  cls.def("__eq__", &result_eq, nb::sig("def __eq__(self, other: object, /) -> bool"));
  cls.def("__hash__", &result_hash, nb::sig("def __hash__(self, /) -> int"));
  cls.def("__repr__", &result_repr);
  cls.def("__getstate__", &result_state);
  cls.def("__setstate__", &result_set_state);
  // Lets `case PaceLimitResult(False, seconds)` match by position.
  cls.attr("__match_args__") = nb::make_tuple("allowed", "retry_after_seconds");
}

}  // namespace qb::pace_limit
