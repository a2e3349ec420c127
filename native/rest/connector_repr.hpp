// What a connector shows in repr(): its class, connector id, base URL and
// how it authenticates, never what its providers hold.
#pragma once

#include <nanobind/nanobind.h>

namespace qb::rest {
namespace nb = nanobind;

// repr(connector): the base URL reduced as the call's log record shows it,
// the auth provider named by its class only.
nb::str connector_repr(nb::handle self);

}  // namespace qb::rest
