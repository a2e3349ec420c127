// Module-wide handles of the registry: its error classes and the document
// keys it reads, created once when the module loads.
#pragma once

#include "core/python.hpp"

namespace qb::config_registry {

struct Names {
  Immortal registry_error;
  Immortal not_found_error;
  Immortal name_conflict_error;
  Immortal default_deletion_error;

  Immortal name;
  Immortal default_;
  Immortal config;
  Immortal auth;
  Immortal auth_schemes;
  Immortal exposed_via;
  Immortal connector_id;
  Immortal invalidate_configs;
  Immortal mask;

  Immortal deepcopy;
};

// Filled by the module initialiser before anything else runs.
Names& names();

}  // namespace qb::config_registry
