// Module-wide handles of log scrubbing, created once when the module loads:
// the marker, the record attributes it reads and writes, the context
// variable and the two filter classes.
#pragma once

#include "core/python.hpp"

namespace qb::log_scrubbing {

struct Names {
  Immortal redacted;
  Immortal phi_marker;

  Immortal args;
  Immortal dict;
  Immortal items;
  Immortal connector_id;
  Immortal trace_id;
  Immortal mode;
  Immortal response;
  Immortal text;
  Immortal status_code;
  Immortal error;
  Immortal extra;
  Immortal http_error_template;
  Immortal empty;

  Immortal connector_id_var;
  Immortal get_logger;
  Immortal connector_id_filter;
  Immortal sanitizing_filter;
};

// Filled by the module initialiser before anything else runs.
Names& names();

}  // namespace qb::log_scrubbing
