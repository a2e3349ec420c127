// ConfigRecord: one stored configuration, a plain mutable record. The
// registry hands out the record itself (not a copy), so flag and document
// changes made under its mutex show through every holder.
#pragma once

#include <cstdint>

#include <nanobind/nanobind.h>

#include "core/gc.hpp"

namespace qb::config_registry {
namespace nb = nanobind;

struct ConfigRecord {
  nb::object tenant_id;
  nb::object connector_id;
  nb::object name;
  bool is_default = false;
  nb::object raw;
  nb::object exposed_via;

  template <typename Visit>
  int visit_references(Visit&& visit) const {
    return visit_fields(visit, tenant_id, connector_id, name, raw, exposed_via);
  }
  void clear_references() { reset_fields(tenant_id, connector_id, name, raw, exposed_via); }
};

// Counts the writes of a record's `default` flag made from Python (the
// registry's own flag changes keep its cached defaults in step themselves):
// a cached default taken at another count is looked for again.
inline std::uint64_t default_flag_writes = 0;

// The Python-side record for a stored one; `instance` must be a ConfigRecord.
inline ConfigRecord& record_of(nb::handle instance) { return *nb::inst_ptr<ConfigRecord>(instance); }

void bind_config_record(nb::module_& module);

// A new Python ConfigRecord owning the given fields.
nb::object make_record(nb::handle tenant_id, nb::handle connector_id, nb::handle name, bool is_default, nb::object raw,
                       nb::object exposed_via);

}  // namespace qb::config_registry
