// The connector id of the running call: a context variable, so every asyncio
// task and every thread stamps its own records, and the mapping from an MCP
// tool name to a built-in connector id.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <nanobind/nanobind.h>

namespace qb::log_scrubbing {
namespace nb = nanobind;

// The built-in connector ids, longest first, so that a longer id wins over
// one that is its prefix.
inline constexpr std::array<std::string_view, 8> kKnownConnectorIds{
    "google_drive", "http_generic", "fhir_cerner", "salesforce", "fhir_epic", "stripe", "slack", "smtp"};

// Creates the context variable and the id table; called once at load.
void init_connector_context();
nb::handle connector_id_variable();
nb::handle known_connector_ids();

nb::object set_log_connector_id(std::optional<nb::str> connector_id);
void reset_log_connector_id(nb::handle token);
nb::object get_log_connector_id();

nb::object connector_id_from_tool_name(std::optional<nb::str> tool_name);

// ConnectorIdLogFilter.filter: stamps the bound id on a record without one.
bool stamp_connector_id(nb::handle record);

}  // namespace qb::log_scrubbing
