// quorbin_runtime.ingress: the argument rules shared by the MCP, REST and
// gRPC bindings.
#include <nanobind/nanobind.h>

#include "core/python.hpp"
#include "ingress/arguments.hpp"

namespace nb = nanobind;
using namespace qb::ingress;

NB_MODULE(ingress, m) {
  m.doc() = "Normalising a tool call's arguments and keeping the invoked tool or route in charge of the action.";

  Names& n = names();
  // Loading fails when the package's connector base is missing.
  n.base_connector = qb::Immortal(qb::import_attr("quorbin_runtime", "BaseConnector"));
  n.sdk_action_metas = qb::interned("sdk_action_metas");
  n.mcp_normalize = qb::interned("mcp_normalize");
  n.get = qb::interned("get");
  n.action = qb::interned("action");

  m.def("normalize_mcp_tool_arguments", &normalize_mcp_tool_arguments, nb::arg("connector").none(),
        nb::arg("action"), nb::arg("arguments"),
        nb::sig("def normalize_mcp_tool_arguments(connector: object, action: str, "
                "arguments: dict[str, typing.Any]) -> dict[str, typing.Any]"),
        "A copy of the arguments, rewritten by the action's registered normaliser when it has one.");
  m.def("enforce_authoritative_action", &enforce_authoritative_action, nb::arg("payload"),
        nb::arg("authoritative_action"),
        nb::sig("def enforce_authoritative_action(payload: dict[str, typing.Any], authoritative_action: str) -> None"),
        "Raises ValueError when the payload's 'action' names another action than the invoked tool or route.");
}
