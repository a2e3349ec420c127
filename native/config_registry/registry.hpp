// ConnectorConfigRegistry: every tenant's named connector configurations.
//
// The maps are Python dicts (insertion order, exact text keys) guarded by one
// re-entrant mutex; records are Python ConfigRecord objects shared with the
// callers of create/update/resolve.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>

#include <nanobind/nanobind.h>

#include "core/gc.hpp"
#include "core/lock.hpp"
#include "core/python.hpp"

namespace qb::config_registry {
namespace nb = nanobind;

class ConnectorConfigRegistry {
 public:
  ConnectorConfigRegistry() = default;

  void attach_factory(nb::object factory);

  nb::object create(nb::str tenant_id, nb::str connector_id, nb::handle doc);
  nb::object update(nb::str tenant_id, nb::str connector_id, nb::str name, nb::handle doc);
  void set_default(nb::str tenant_id, nb::str connector_id, nb::str name);
  void remove(nb::str tenant_id, nb::str connector_id, nb::str name, std::optional<nb::str> new_default);

  void init(nb::handle payload);
  nb::object get(nb::str tenant_id, nb::str connector_id, nb::str name);
  nb::list list(nb::str tenant_id, std::optional<nb::str> connector_id);
  bool has_config(nb::str tenant_id, nb::str connector_id);
  nb::list list_tenants();
  nb::dict export_all();
  nb::object resolve(nb::str tenant_id, nb::str connector_id, std::optional<nb::str> name);

  // How many tenants and configurations the registry holds, for its repr.
  struct Sizes {
    Py_ssize_t tenants = 0;
    Py_ssize_t configs = 0;
  };
  Sizes sizes() const;

  static nb::dict build_scope(nb::handle tenant_id, nb::handle connector_id, nb::handle docs);
  static nb::dict public_view(nb::handle record);

  template <typename Visit>
  int visit_references(Visit&& visit) const {
    if (int result = visit_fields(visit, data_, factory_)) return result;
    for (const auto& [scope, kept] : defaults_) {
      if (int result = visit_fields(visit, kept.scope, kept.record)) return result;
    }
    return 0;
  }
  void clear_references();

 private:
  // Each of these runs with lock_ held. What they answer is owned: the
  // lookups may run the caller's code, which may replace what was found.
  nb::object scope(nb::handle tenant_id, nb::handle connector_id) const;
  nb::object require(nb::handle tenant_id, nb::handle connector_id, nb::handle name) const;
  void invalidate(nb::handle tenant_id, nb::handle connector_id, nb::list names) const;

  // The record resolve(tenant, connector, None) answers for a scope, kept so
  // that answering it does not walk the scope. Every write that can change
  // it drops or replaces the scope's entry; a flag written from Python
  // (record.default = ...) makes every entry stale.
  struct KeptDefault {
    nb::object scope;  // held, so its address names no other dict meanwhile
    nb::object record;
    std::uint64_t flag_writes;
  };
  nb::object kept_default(nb::handle scope);
  void keep_default(nb::handle scope, nb::handle record);
  void forget_default(nb::handle scope);

  nb::dict data_ = new_dict();
  nb::object factory_ = nb::none();
  std::unordered_map<PyObject*, KeptDefault> defaults_;
  mutable GilSafeRecursiveMutex lock_;
};

void bind_registry(nb::module_& module);

}  // namespace qb::config_registry
