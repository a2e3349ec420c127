// TenantFocusOverlay: the MCP session's selected tenant and configuration,
// shared by every transport of one server process, with the pin-lock and
// allowlist guardrails around switching the tenant.
//
// The overlay takes no lock: every operation runs under the GIL and its state
// is three optional texts, each written by a single assignment. Each field is
// copied to a local reference before any callable runs, so a callable that
// changes the selection cannot pull a value out from under an operation.
#pragma once

#include <optional>

#include <nanobind/nanobind.h>

#include "core/gc.hpp"

namespace qb::tenant_focus {
namespace nb = nanobind;

class TenantFocusOverlay {
 public:
  TenantFocusOverlay(nb::object store_has_tenant, nb::object config_coverage, nb::object pin_locked,
                     nb::object allowed_tenants);

  void set_env_pin(std::optional<nb::str> tenant_id);
  void set_selected_tenant(std::optional<nb::str> tenant_id);
  void set_selected_config(std::optional<nb::str> config_name);
  nb::object env_pin() const { return env_pin_; }
  nb::object selected_tenant_id() const { return selected_tenant_id_; }
  nb::object selected_config_name() const { return selected_config_name_; }

  void assert_switch_allowed() const;
  void assert_tenant_allowed(nb::str tenant_id) const;
  nb::object filter_allowed_tenants(nb::handle tenant_ids) const;

  void select_tenant(nb::str tenant_id);
  nb::tuple select_config(nb::str tenant_id, nb::str config_name);
  void clear_config_if_missing(nb::str tenant_id);

  nb::object effective_tenant_id(std::optional<nb::str> tenant_arg, std::optional<nb::str> request_tenant_id,
                                 nb::handle resolve_from_request) const;
  nb::object pinned_tenant_id_or_none(std::optional<nb::str> request_tenant_id,
                                      nb::handle resolve_from_request) const;
  nb::object effective_config_name(std::optional<nb::str> config_arg) const;

  // The handed-in callables, for introspection.
  const nb::object& store_has_tenant() const { return store_has_tenant_; }
  const nb::object& config_coverage() const { return config_coverage_; }
  const nb::object& pin_locked() const { return pin_locked_; }
  const nb::object& allowed_tenants() const { return allowed_tenants_; }

  template <typename Visit>
  int visit_references(Visit&& visit) const {
    return visit_fields(visit, store_has_tenant_, config_coverage_, pin_locked_, allowed_tenants_, env_pin_,
                        selected_tenant_id_, selected_config_name_);
  }
  void clear_references() {
    reset_fields(store_has_tenant_, config_coverage_, pin_locked_, allowed_tenants_, env_pin_, selected_tenant_id_,
                 selected_config_name_);
  }

 private:
  // The checks fail by value (core/fallible.hpp): false with the error set.
  bool switch_allowed() const;
  bool tenant_allowed(nb::handle tenant_id) const;
  bool admitted(nb::handle tenant_id) const;
  nb::object resolve_tenant(nb::handle tenant_arg, nb::handle request_tenant_id,
                            nb::handle resolve_from_request) const;
  nb::object default_tenant_or_missing() const;

  nb::object store_has_tenant_;
  nb::object config_coverage_;
  nb::object pin_locked_;
  nb::object allowed_tenants_;
  nb::object env_pin_ = nb::none();
  nb::object selected_tenant_id_ = nb::none();
  nb::object selected_config_name_ = nb::none();
};

void bind_overlay(nb::module_& module);

}  // namespace qb::tenant_focus
