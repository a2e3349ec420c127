// Logging helpers for connectors: the safe extra fields of a FHIR
// connector's records, and an HTTP failure logged by status and body length
// only.
#pragma once

#include <optional>

#include <nanobind/nanobind.h>

namespace qb::log_scrubbing {
namespace nb = nanobind;

nb::dict fhir_log_extra(nb::handle trace_id, nb::handle mode, std::optional<nb::str> connector_id);

void log_http_status_error(nb::handle log, nb::handle msg, nb::handle exc, nb::handle trace_id,
                           std::optional<nb::str> connector_id);

}  // namespace qb::log_scrubbing
