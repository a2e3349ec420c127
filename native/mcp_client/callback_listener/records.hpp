// The two frozen records the listener hands out: the redirect it received
// (AuthorizationCallback) and where it listens (LoopbackRedirectBinding).
#pragma once

#include <array>

#include <nanobind/nanobind.h>

namespace qb::callback_listener {
namespace nb = nanobind;

// Four fields, compared and hashed by value, never reassigned.
struct RecordFields {
  static constexpr size_t kSize = 4;
  std::array<nb::object, kSize> values;

  template <typename Visit>
  int visit_references(Visit&& visit) const {
    for (const nb::object& value : values) {
      if (!value.is_valid()) continue;
      if (int result = visit(value)) return result;
    }
    return 0;
  }
  void clear_references() {
    for (nb::object& value : values) value.reset();
  }
};

struct AuthorizationCallback : RecordFields {};
struct LoopbackRedirectBinding : RecordFields {};

void bind_records(nb::module_& module);

// New records; the fields are checked as the constructors check them.
nb::object make_authorization_callback(nb::object code, nb::object state, nb::object error,
                                       nb::object error_description);
nb::object make_redirect_binding(nb::object redirect_uri, nb::object host, nb::object port, nb::object path);

}  // namespace qb::callback_listener
