// RequesterIdentity: the transport-neutral, frozen record of who is calling.
#pragma once

#include <nanobind/nanobind.h>

namespace qb::requester_identity {
namespace nb = nanobind;

struct RequesterIdentity {
  nb::object principal;
  nb::object tenant_id;
  nb::object scopes;
  nb::object claims;
  nb::object auth_type;

  template <typename Visit>
  int visit_references(Visit&& visit) const {
    for (const nb::object* field : {&principal, &tenant_id, &scopes, &claims, &auth_type}) {
      if (field->is_valid()) {
        if (int result = visit(*field)) return result;
      }
    }
    return 0;
  }

  void clear_references() {
    principal.reset();
    tenant_id.reset();
    scopes.reset();
    claims.reset();
    auth_type.reset();
  }
};

void bind_requester_identity(nb::module_& module);

nb::object make_identity(nb::object principal, nb::object tenant_id, nb::object scopes, nb::object claims,
                         nb::object auth_type);

}  // namespace qb::requester_identity
