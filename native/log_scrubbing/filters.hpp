// The two logging.Filter subclasses and their installation on the root
// logger.
#pragma once

#include <nanobind/nanobind.h>

namespace qb::log_scrubbing {
namespace nb = nanobind;

// Builds ConnectorIdLogFilter and SanitizingLogFilter on `module`: Python
// subclasses of logging.Filter whose filter methods run in C++.
void bind_filters(nb::module_& module);

// Adds a ConnectorIdLogFilter, then a SanitizingLogFilter, to the root
// logger, each only when the root logger holds none of its class yet.
void install_sanitizing_log_filter();

}  // namespace qb::log_scrubbing
