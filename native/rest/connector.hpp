// RestConnector: the executor of outbound REST calls that generated OpenAPI
// connectors derive from, and RestResponseOutput, its generic answer.
#pragma once

#include <nanobind/nanobind.h>

#include "core/coroutine.hpp"

namespace qb::rest {
namespace nb = nanobind;

// Builds RestResponseOutput (a pydantic model) and RestConnector (derived
// from the platform's BaseConnector) and binds them on the module.
void bind_connector(nb::module_& module);

void init_connector(nb::handle self, nb::object secret_provider, nb::object policy_hook, nb::object auth_provider,
                    nb::object auth_providers, nb::object config, nb::object base_url, nb::object tenant_id,
                    nb::object config_name);

nb::str resolve_base_url(nb::handle self);

Coroutine execute_rest(nb::object self, nb::object method, nb::object path_template, nb::object params,
                       nb::object output_model, nb::object trace_id, nb::object auth, nb::object auth_scheme);

}  // namespace qb::rest
