// RequesterIdentity: the transport-neutral, frozen record of who is calling.
#pragma once

#include <nanobind/nanobind.h>

#include "core/gc.hpp"

namespace qb::requester_identity {
namespace nb = nanobind;

// Holds one caller as five Python references of any type, and lists them for the garbage collector
// so that a cycle through claims, say, can be found and broken.
struct RequesterIdentity {
  nb::object principal;
  nb::object tenant_id;
  nb::object scopes;
  nb::object claims;
  nb::object auth_type;

  // A field added above must be named here and in clear_references too.
  template <typename Visit>
  int visit_references(Visit&& visit) const {
    return visit_fields(visit, principal, tenant_id, scopes, claims, auth_type);
  }
  void clear_references() { reset_fields(principal, tenant_id, scopes, claims, auth_type); }
};

void bind_requester_identity(nb::module_& module);

nb::object make_identity(nb::object principal, nb::object tenant_id, nb::object scopes, nb::object claims,
                         nb::object auth_type);

}  // namespace qb::requester_identity
