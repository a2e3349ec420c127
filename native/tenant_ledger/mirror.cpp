#include "tenant_ledger/mirror.hpp"

#include "core/environment.hpp"
#include "core/python.hpp"
#include "tenant_ledger/formats.hpp"
#include "tenant_ledger/ledger_lock.hpp"
#include "tenant_ledger/maps.hpp"
#include "tenant_ledger/plain_data.hpp"
#include "tenant_ledger/shapes.hpp"
#include "tenant_ledger/state.hpp"

namespace qb::tenant_ledger {

namespace {

bool is_empty_text(nb::handle text) { return PyUnicode_GET_LENGTH(text.ptr()) == 0; }

// The text of a secret's key or value: a str (or subclass) by its
// characters, anything else through str().
nb::str text_of(nb::handle value) {
  if (PyUnicode_Check(value.ptr())) return plain_text(value);
  return plain_text(to_str(value));
}

bool contains(nb::handle dict, nb::handle key) {
  const int found = PyDict_Contains(dict.ptr(), key.ptr());
  if (found < 0) throw nb::python_error();
  return found == 1;
}

nb::dict copy_dict(nb::handle dict) {
  nb::dict copy = nb::steal<nb::dict>(PyDict_Copy(dict.ptr()));
  if (!copy.is_valid()) throw nb::python_error();
  return copy;
}

// The mirror's map of one configuration, or an invalid object when a level
// is missing.
nb::object config_level(nb::handle tenant_id, nb::handle connector_id, nb::handle config_name) {
  nb::object tenant = child_dict(current_mirror(), tenant_id);
  if (!tenant.is_valid()) return tenant;
  nb::object connector = child_dict(tenant, connector_id);
  if (!connector.is_valid()) return connector;
  return child_dict(connector, config_name);
}

// `del data[key]` when it is there, for the map that the store exported.
void discard(nb::handle data, nb::handle key) {
  const int found = PySequence_Contains(data.ptr(), key.ptr());
  if (found < 0) throw nb::python_error();
  if (found == 1 && PyObject_DelItem(data.ptr(), key.ptr()) < 0) throw nb::python_error();
}

nb::object logical_keys_for(nb::handle overlay, nb::handle tenant_id, nb::handle connector_id,
                            nb::handle config_name) {
  return overlay.attr("logical_keys_for")(tenant_id, connector_id, nb::arg("config_name") = config_name);
}

// Drops from `data` the scoped keys of one configuration: the keys the
// mirror held for it together with those the store reports, each once.
void drop_config_keys(nb::handle data, nb::handle overlay, nb::handle key_function, nb::handle tenant_id,
                      nb::handle connector_id, nb::handle config_name, nb::handle logical_map) {
  nb::dict keys_to_drop = new_dict();
  if (is_dict(logical_map)) {
    for (nb::handle key : dict_keys(logical_map)) dict_set(keys_to_drop, key, nb::none());
  }
  for (nb::handle key : logical_keys_for(overlay, tenant_id, connector_id, config_name)) {
    dict_set(keys_to_drop, key, nb::none());
  }
  for (nb::handle key : dict_keys(keys_to_drop)) {
    discard(data, scoped_key(key_function, tenant_id, connector_id, key, config_name));
  }
}

}  // namespace

nb::dict current_mirror() {
  nb::object mirror = dict_get(state().module_dict.get(), state().mirror_name.get());
  if (!is_dict(mirror)) throw nb::type_error("_nested_secrets_mirror must be a dict");
  return nb::borrow<nb::dict>(mirror);
}

void replace_mirror(nb::dict mirror) { dict_set(state().module_dict.get(), state().mirror_name.get(), mirror); }

nb::object overlay_store() {
  return state().secrets_module.get().attr("OverlaySecretProvider").attr("instance")();
}

nb::object scoped_key_function() { return state().secrets_module.get().attr("tenant_scoped_secret_key"); }

nb::object scoped_key(nb::handle function, nb::handle tenant_id, nb::handle connector_id, nb::handle logical_key,
                      nb::handle config_name) {
  return function(tenant_id, connector_id, logical_key, nb::arg("config_name") = config_name);
}

nb::list upsert_tenant_secrets(nb::str given_tenant_id, nb::str given_connector_id, nb::handle logical_secrets,
                               nb::str config_name, bool auto_shared_env, bool require_varying) {
  const State& s = state();
  // The mirror is keyed by plain text (strip() below gives the name as
  // such): a subclass id finds the entry of its equal plain id, runs none of
  // its own hooks in the lookups and is written out like any other.
  nb::str tenant_id = plain_text(given_tenant_id);
  nb::str connector_id = plain_text(given_connector_id);
  nb::str name = strip(config_name);
  if (is_empty_text(name)) throw nb::value_error("config_name is required for tenant secrets");
  require_declared_secret_shape(connector_id);
  nb::object overlay = overlay_store();

  nb::dict merged = new_dict();
  for (nb::handle item : mapping_items(logical_secrets, "logical_secrets")) {
    auto [key, value] = pair_of(item);
    if (key.is_none() || value.is_none()) continue;
    nb::str logical_key = strip(text_of(key));
    if (is_empty_text(logical_key)) continue;
    nb::str text = text_of(value);
    if (is_blank(text)) continue;
    // The tenants file is UTF-8, which has no form for a lone surrogate: a
    // secret holding one could never be saved.
    if (has_lone_surrogate(logical_key) || has_lone_surrogate(text)) {
      throw nb::value_error(format("tenant secret %R of tenant %R, connector %R, config %R holds a lone surrogate, "
                                   "which the tenants file cannot store",
                                   logical_key.ptr(), tenant_id.ptr(), connector_id.ptr(), name.ptr())
                                .c_str());
    }
    dict_set(merged, logical_key, text);
  }

  LedgerLock guard;
  nb::dict existing = existing_logical_secrets(tenant_id, connector_id, name);

  if (auto_shared_env) {
    nb::object pairs = dict_get(s.shared_env_by_connector.get(), connector_id);
    if (pairs.is_valid()) {
      // The table is public, so its entry may be anything: a copy taken in
      // one step, refused with a TypeError when it is not a sequence.
      nb::list listed = nb::steal<nb::list>(PySequence_List(pairs.ptr()));
      if (!listed.is_valid()) throw nb::python_error();
      for (nb::handle pair : listed) {
        nb::object fields = nb::steal(PySequence_Fast(pair.ptr(), "shared-env entries must be pairs"));
        if (!fields.is_valid()) throw nb::python_error();
        if (PySequence_Fast_GET_SIZE(fields.ptr()) != 2) throw nb::type_error("shared-env entries must be pairs");
        // Held: a pair given as a list may be changed by code that the
        // lookups below run (a key's hash, a patched os.environ).
        nb::object env_key = nb::borrow(PySequence_Fast_GET_ITEM(fields.ptr(), 0));
        nb::object logical_key = nb::borrow(PySequence_Fast_GET_ITEM(fields.ptr(), 1));
        if (contains(merged, logical_key) || contains(existing, logical_key)) continue;
        // The lower-case name stands in only for a variable that is not set
        // at all: one that is set but blank fills nothing.
        std::optional<nb::str> host_value = env_get(env_key);
        if (!host_value) host_value = env_get(lower(env_key));
        if (!host_value || is_blank(*host_value)) continue;
        dict_set(merged, logical_key, strip(*host_value));
      }
    }
  }

  if (require_varying) {
    nb::dict effective = copy_dict(existing);
    if (PyDict_Update(effective.ptr(), merged.ptr()) < 0) throw nb::python_error();
    validate_required_secrets(connector_id, effective);
  }
  if (nb::len(merged) > 0) validate_secret_formats(connector_id, merged);

  // Every scoped key is computed before the mirror changes, so a failing key
  // function leaves the mirror as it was.
  nb::dict flat = new_dict();
  nb::list entries = mapping_items(merged, "merged");
  if (nb::len(entries) > 0) {
    nb::object key_function = scoped_key_function();
    for (nb::handle item : entries) {
      auto [logical_key, value] = pair_of(item);
      dict_set(flat, scoped_key(key_function, tenant_id, connector_id, logical_key, name), value);
    }
    nb::object tenant = child_dict_or_create(current_mirror(), tenant_id);
    nb::object connector = child_dict_or_create(tenant, connector_id);
    nb::object level = child_dict_or_create(connector, name);
    for (nb::handle item : entries) {
      auto [logical_key, value] = pair_of(item);
      dict_set(level, logical_key, value);
    }
    overlay.attr("set_many")(flat);
  }

  nb::object stored = config_level(tenant_id, connector_id, name);
  return stored.is_valid() ? sorted_list(dict_keys(stored)) : new_list();
}

nb::dict existing_logical_secrets(nb::str tenant_id, nb::str connector_id, nb::str config_name) {
  LedgerLock guard;
  nb::object stored = config_level(plain_text(tenant_id), plain_text(connector_id), plain_text(config_name));
  return stored.is_valid() ? copy_dict(stored) : new_dict();
}

nb::list list_secret_logical_keys(nb::str tenant_id, nb::str connector_id, nb::str config_name) {
  nb::str name = strip(config_name);
  if (is_empty_text(name)) return new_list();
  LedgerLock guard;
  nb::object stored = config_level(plain_text(tenant_id), plain_text(connector_id), name);
  return stored.is_valid() ? sorted_list(dict_keys(stored)) : new_list();
}

void clear_config_secrets(nb::str given_tenant_id, nb::str given_connector_id, nb::str config_name) {
  nb::str name = strip(config_name);
  if (is_empty_text(name)) return;
  nb::str tenant_id = plain_text(given_tenant_id);
  nb::str connector_id = plain_text(given_connector_id);
  LedgerLock guard;

  nb::dict mirror = current_mirror();
  nb::object logical_map;
  if (nb::object tenant = child_dict(mirror, tenant_id); tenant.is_valid()) {
    if (nb::object connector = child_dict(tenant, connector_id); connector.is_valid()) {
      logical_map = dict_pop(connector, name);
      if (nb::len(connector) == 0) dict_pop(tenant, connector_id);
    }
    if (nb::len(tenant) == 0) dict_pop(mirror, tenant_id);
  }

  nb::object overlay = overlay_store();
  nb::object data = overlay.attr("export")();
  drop_config_keys(data, overlay, scoped_key_function(), tenant_id, connector_id, name, logical_map);
  overlay.attr("replace_all")(data);
}

void clear_tenant_connector_secrets(nb::str given_tenant_id, nb::str given_connector_id) {
  nb::str tenant_id = plain_text(given_tenant_id);
  nb::str connector_id = plain_text(given_connector_id);
  LedgerLock guard;

  nb::dict mirror = current_mirror();
  nb::object configs;
  if (nb::object tenant = child_dict(mirror, tenant_id); tenant.is_valid()) {
    configs = dict_pop(tenant, connector_id);
    if (nb::len(tenant) == 0) dict_pop(mirror, tenant_id);
  }

  nb::object overlay = overlay_store();
  nb::object data = overlay.attr("export")();
  if (is_dict(configs)) {
    nb::object key_function = scoped_key_function();
    for (nb::handle item : mapping_items(configs, "configs")) {
      auto [config_name, logical_map] = pair_of(item);
      drop_config_keys(data, overlay, key_function, tenant_id, connector_id, config_name, logical_map);
    }
  }
  overlay.attr("replace_all")(data);
}

nb::dict export_secrets_mirror() {
  nb::dict exported = new_dict();
  for (nb::handle tenant_item : mapping_items(current_mirror(), "_nested_secrets_mirror")) {
    auto [tenant_id, connectors] = pair_of(tenant_item);
    if (!is_dict(connectors)) continue;
    nb::dict tenant = new_dict();
    for (nb::handle connector_item : mapping_items(connectors, "connectors")) {
      auto [connector_id, configs] = pair_of(connector_item);
      if (!is_dict(configs)) continue;
      nb::dict connector = new_dict();
      for (nb::handle config_item : mapping_items(configs, "configs")) {
        auto [config_name, secrets] = pair_of(config_item);
        if (is_dict(secrets)) dict_set(connector, config_name, copy_dict(secrets));
      }
      dict_set(tenant, connector_id, connector);
    }
    dict_set(exported, tenant_id, tenant);
  }
  return exported;
}

}  // namespace qb::tenant_ledger
