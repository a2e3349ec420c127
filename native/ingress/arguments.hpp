// The two rules every binding applies to a tool call's arguments before the
// action's input model validates them.
#pragma once

#include <nanobind/nanobind.h>

#include "core/python.hpp"
#include "core/fallible.hpp"

namespace qb::ingress {
namespace nb = nanobind;

struct Names {
  Immortal base_connector;
  Immortal sdk_action_metas;
  Immortal mcp_normalize;
  Immortal get;
  Immortal action;
};

// Filled by the module initialiser before anything else runs.
Names& names();

// A copy of `arguments`, rewritten in place by the action's registered
// normaliser when the connector declares one (failing by value).
nb::object normalize_mcp_tool_arguments(nb::handle connector, nb::str action, nb::dict arguments);

// Raises ValueError when the payload's "action" entry names another action
// (failing by value, see core/fallible.hpp); None otherwise.
nb::object enforce_authoritative_action(nb::dict payload, nb::str authoritative_action);

}  // namespace qb::ingress
