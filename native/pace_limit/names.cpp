/*
 * Holds the module's process-wide handles and the shared result for admitted calls; before that
 * result is kept and after its release, each request for it builds a new one.
 */
#include "pace_limit/names.hpp"

#include "pace_limit/result.hpp"

namespace qb::pace_limit {

namespace {

PyObject* allowed = nullptr;  // owned

}  // namespace

nb::object allowed_result() {
  if (allowed) return nb::borrow(allowed);
  return nb::cast(PaceLimitResult{true, nb::int_(0)});
}

void keep_allowed_result() { allowed = nb::cast(PaceLimitResult{true, nb::int_(0)}).release().ptr(); }

void release_allowed_result() { Py_CLEAR(allowed); }

Names& names() {
  static Names instance;
  return instance;
}

const Logger& logger() {
  static const Logger instance("runtime.pace_limit");
  return instance;
}

}  // namespace qb::pace_limit
