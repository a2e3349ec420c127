#include "config_registry/registry.hpp"

#include <vector>

#include <nanobind/stl/optional.h>

#include "config_registry/document.hpp"
#include "config_registry/names.hpp"
#include "config_registry/record.hpp"
#include "core/dict_items.hpp"
#include "core/dicts.hpp"
#include "core/errors.hpp"
#include "core/fast_call.hpp"
#include "core/gc.hpp"
#include "core/python.hpp"
#include "core/repr.hpp"

namespace qb::config_registry {

namespace {

// A lookup in one of the registry's maps; invalid when absent. Ids and names
// may be str subclasses whose __eq__/__hash__ call back into the registry, so
// the answer is owned and is looked up again after any later such call.
nb::object find(nb::handle dict, nb::handle key) { return dict_get(dict, key); }

bool is_empty(nb::handle dict) { return PyDict_GET_SIZE(dict.ptr()) == 0; }

// The first record of a scope (the fallback default); no code runs between
// the walk and the new reference.
nb::object first_record(nb::handle scope) {
  Py_ssize_t position = 0;
  PyObject* key;
  PyObject* first;
  if (!PyDict_Next(scope.ptr(), &position, &key, &first)) return nb::object();
  return nb::borrow(first);
}

// Makes `chosen` the scope's only default, noting in `changed` the name of
// every record whose flag flips (`chosen_name` for `chosen` itself). Records
// are told apart by identity, so no caller code runs during the walk and
// nothing can slip a second default in before it ends.
void make_sole_default(nb::handle scope, nb::handle chosen, nb::handle chosen_name, nb::list& changed) {
  for_each_item(scope, [&](nb::handle, nb::handle value) {
    ConfigRecord& stored = record_of(value);
    const bool wanted = value.is(chosen);
    if (stored.is_default != wanted) {
      stored.is_default = wanted;
      changed.append(wanted ? chosen_name : nb::handle(stored.name));
    }
  });
}

[[noreturn]] void no_config(nb::handle tenant_id, nb::handle connector_id, nb::handle name) {
  raise(names().not_found_error.get(),
        format("no config %R for %R/%R", name.ptr(), tenant_id.ptr(), connector_id.ptr()));
}

// A record built from a validated document and the name it was validated
// with: its own deep copy and exposure list. Both may run the caller's code,
// which may change the document, so the name is never read from it again.
nb::object record_from(nb::handle tenant_id, nb::handle connector_id, nb::handle name, nb::handle doc,
                       bool is_default) {
  nb::object raw = deep_copy(doc);
  nb::list exposed = exposure_list(doc);
  return make_record(tenant_id, connector_id, name, is_default, std::move(raw), std::move(exposed));
}

[[noreturn]] void name_conflict(nb::handle tenant_id, nb::handle connector_id, nb::handle name) {
  raise(names().name_conflict_error.get(),
        format("config %R already exists for %R/%R", name.ptr(), tenant_id.ptr(), connector_id.ptr()));
}

nb::dict snapshot_document(nb::handle record) {
  const ConfigRecord& stored = record_of(record);
  nb::object raw = stored.raw;
  if (!raw.is_valid() || !PyDict_Check(raw.ptr())) throw nb::type_error("ConfigRecord.raw must be a dict");
  nb::dict document = nb::steal<nb::dict>(PyDict_Copy(raw.ptr()));
  if (!document) throw nb::python_error();
  dict_set(document, names().default_, nb::bool_(stored.is_default));
  return document;
}

}  // namespace

void ConnectorConfigRegistry::attach_factory(nb::object factory) { factory_ = std::move(factory); }

void ConnectorConfigRegistry::clear_references() {
  // Released once the map is empty: a finaliser that runs meanwhile may
  // call back into the registry.
  std::unordered_map<PyObject*, KeptDefault> released = std::move(defaults_);
  defaults_.clear();
  data_.clear();
  factory_ = nb::none();
}

nb::object ConnectorConfigRegistry::kept_default(nb::handle scope) {
  auto found = defaults_.find(scope.ptr());
  if (found == defaults_.end() || found->second.flag_writes != default_flag_writes) return nb::object();
  return found->second.record;
}

void ConnectorConfigRegistry::keep_default(nb::handle scope, nb::handle record) {
  KeptDefault replaced;
  KeptDefault& entry = defaults_[scope.ptr()];
  replaced = std::move(entry);
  entry = KeptDefault{nb::borrow(scope), nb::borrow(record), default_flag_writes};
}  // `replaced` is released here, with the map already consistent

void ConnectorConfigRegistry::forget_default(nb::handle scope) {
  auto found = defaults_.find(scope.ptr());
  if (found == defaults_.end()) return;
  KeptDefault released = std::move(found->second);
  defaults_.erase(found);
}

nb::object ConnectorConfigRegistry::scope(nb::handle tenant_id, nb::handle connector_id) const {
  nb::object tenant = find(data_, tenant_id);
  if (!tenant.is_valid()) return tenant;
  return find(tenant, connector_id);
}

nb::object ConnectorConfigRegistry::require(nb::handle tenant_id, nb::handle connector_id, nb::handle name) const {
  nb::object found = scope(tenant_id, connector_id);
  nb::object record = found.is_valid() ? find(found, name) : nb::object();
  if (!record.is_valid()) no_config(tenant_id, connector_id, name);
  return record;
}

void ConnectorConfigRegistry::invalidate(nb::handle tenant_id, nb::handle connector_id, nb::list changed) const {
  nb::object factory = factory_;
  if (factory.is_none()) return;
  factory.attr(names().invalidate_configs.get())(tenant_id, connector_id, changed);
}

nb::object ConnectorConfigRegistry::create(nb::str tenant_id, nb::str connector_id, nb::handle doc) {
  const ValidDocument valid = check_doc(doc);
  const nb::object& name = valid.name;
  GilSafeGuard guard(lock_);

  auto holds_name = [&]() {
    nb::object existing = scope(tenant_id, connector_id);
    return existing.is_valid() && dict_contains(existing, name);
  };
  if (holds_name()) name_conflict(tenant_id, connector_id, name);
  // Built before any map is added, so a document whose copy or exposure list
  // fails leaves the registry exactly as it was.
  nb::object record = record_from(tenant_id, connector_id, name, doc, false);
  // The copy may have run the caller's code, which may have called back into
  // the registry on this thread: nothing looked up before it is used after.
  if (holds_name()) name_conflict(tenant_id, connector_id, name);

  nb::object tenant = find(data_, tenant_id);
  if (!tenant.is_valid()) {
    tenant = new_dict();
    dict_set(data_, tenant_id, tenant);
  }
  nb::object target = find(tenant, connector_id);
  if (!target.is_valid()) {
    target = new_dict();
    dict_set(tenant, connector_id, target);
  }
  const bool make_default = is_empty(target) || valid.is_default;
  record_of(record).is_default = make_default;

  nb::list changed = new_list();
  changed.append(name);
  // Storing runs the name's own __eq__/__hash__; the flags move afterwards.
  dict_set(target, name, record);
  if (make_default) {
    make_sole_default(target, record, name, changed);
    keep_default(target, record);
  }
  // A record added without the flag changes neither the first flagged
  // record nor the first record: a kept default still holds.
  invalidate(tenant_id, connector_id, changed);
  return record;
}

nb::object ConnectorConfigRegistry::update(nb::str tenant_id, nb::str connector_id, nb::str name, nb::handle doc) {
  const nb::object new_name = check_doc(doc).name;
  const int same = PyObject_RichCompareBool(new_name.ptr(), name.ptr(), Py_EQ);
  if (same < 0) throw nb::python_error();
  if (!same) {
    raise(names().registry_error.get(),
          format("config name is immutable: cannot rename %R to %R (delete + create instead)", name.ptr(),
                 new_name.ptr()));
  }
  GilSafeGuard guard(lock_);
  nb::object record = require(tenant_id, connector_id, name);
  nb::object raw = deep_copy(doc);
  nb::list exposed = exposure_list(doc);
  ConfigRecord& stored = record_of(record);
  stored.raw = std::move(raw);
  stored.exposed_via = std::move(exposed);

  nb::list changed = new_list();
  changed.append(name);
  invalidate(tenant_id, connector_id, changed);
  return record;
}

void ConnectorConfigRegistry::set_default(nb::str tenant_id, nb::str connector_id, nb::str name) {
  GilSafeGuard guard(lock_);
  nb::object found = scope(tenant_id, connector_id);
  nb::object chosen = found.is_valid() ? find(found, name) : nb::object();
  if (!chosen.is_valid()) no_config(tenant_id, connector_id, name);
  nb::list changed = new_list();
  make_sole_default(found, chosen, record_of(chosen).name, changed);
  keep_default(found, chosen);
  if (nb::len(changed) > 0) invalidate(tenant_id, connector_id, changed);
}

void ConnectorConfigRegistry::remove(nb::str tenant_id, nb::str connector_id, nb::str name,
                                     std::optional<nb::str> new_default) {
  GilSafeGuard guard(lock_);
  nb::object found = scope(tenant_id, connector_id);
  nb::object record = found.is_valid() ? find(found, name) : nb::object();
  if (!record.is_valid()) no_config(tenant_id, connector_id, name);
  const bool is_last = PyDict_GET_SIZE(found.ptr()) == 1;
  const bool was_default = record_of(record).is_default;

  if (was_default && !is_last) {
    if (!new_default) {
      raise(names().default_deletion_error.get(),
            format("config %R is the default for %R/%R; provide new_default to nominate a replacement", name.ptr(),
                   tenant_id.ptr(), connector_id.ptr()));
    }
    const int same = PyObject_RichCompareBool(new_default->ptr(), name.ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    if (same || !dict_contains(found, *new_default)) {
      raise(names().not_found_error.get(), format("new_default %R is not a config for %R/%R", new_default->ptr(),
                                                  tenant_id.ptr(), connector_id.ptr()));
    }
  }

  // Every step from here may run the callers' __eq__/__hash__, which may
  // change the registry under this thread's lock: each one works on what it
  // looks up itself, so a scope or tenant that such code took away is left
  // alone rather than touched through a stale answer.
  dict_del(found, name);
  nb::list changed = new_list();
  changed.append(name);
  if (is_empty(found)) {
    nb::object tenant = find(data_, tenant_id);
    if (tenant.is_valid() && find(tenant, connector_id).is(found)) {
      dict_del(tenant, connector_id);
      if (is_empty(tenant) && find(data_, tenant_id).is(tenant)) dict_del(data_, tenant_id);
    }
  } else if (was_default) {
    // Absent when that code deleted the nominee meanwhile; the scope then
    // has no default flag and resolve() falls back to its first record.
    if (nb::object successor = find(found, *new_default); successor.is_valid()) {
      make_sole_default(found, successor, *new_default, changed);
    }
  }
  // Found again by the next resolve; a removal is rare beside reads.
  forget_default(found);
  invalidate(tenant_id, connector_id, changed);
}

nb::dict ConnectorConfigRegistry::build_scope(nb::handle tenant_id, nb::handle connector_id, nb::handle docs) {
  nb::dict built = new_dict();
  nb::object default_name;
  nb::object items = nb::steal(PySequence_Fast(docs.ptr(), "init payload documents must be a list"));
  if (!items) throw nb::python_error();
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i) {
    nb::object doc = nb::borrow(PySequence_Fast_GET_ITEM(items.ptr(), i));
    const ValidDocument valid = check_doc(doc);
    const nb::object& name = valid.name;
    if (dict_contains(built, name)) {
      raise(names().name_conflict_error.get(), format("duplicate config name %R for %R/%R", name.ptr(),
                                                      tenant_id.ptr(), connector_id.ptr()));
    }
    const bool is_default = valid.is_default;
    if (is_default) {
      if (default_name.is_valid()) {
        raise(names().registry_error.get(),
              format("more than one default config for %R/%R (%R and %R)", tenant_id.ptr(), connector_id.ptr(),
                     default_name.ptr(), name.ptr()));
      }
      default_name = name;
    }
    dict_set(built, name, record_from(tenant_id, connector_id, name, doc, is_default));
  }
  if (!default_name.is_valid() && !is_empty(built)) record_of(first_record(built)).is_default = true;
  return built;
}

void ConnectorConfigRegistry::init(nb::handle payload) {
  const Names& n = names();
  if (!PyDict_Check(payload.ptr())) raise(n.registry_error.get(), "init payload must be a JSON object");

  nb::dict replacement = new_dict();
  for_each_item(payload, [&](nb::handle tenant_id, nb::handle connectors) {
    if (!PyDict_Check(connectors.ptr())) {
      raise(n.registry_error.get(), format("init payload for tenant %R must be a JSON object", tenant_id.ptr()));
    }
    nb::dict tenant = new_dict();
    for_each_item(connectors, [&](nb::handle connector_id, nb::handle docs) {
      if (!PyList_Check(docs.ptr())) {
        raise(n.registry_error.get(),
              format("init payload for %R/%R must be a list", tenant_id.ptr(), connector_id.ptr()));
      }
      dict_set(tenant, connector_id, build_scope(tenant_id, connector_id, docs));
    });
    dict_set(replacement, tenant_id, tenant);
  });

  GilSafeGuard guard(lock_);
  struct Replaced {
    nb::object tenant_id, connector_id, name;
  };
  std::vector<Replaced> replaced;
  for_each_item(data_, [&](nb::handle tenant_id, nb::handle tenant) {
    for_each_item(tenant, [&](nb::handle connector_id, nb::handle configs) {
      for_each_item(configs, [&](nb::handle name, nb::handle) {
        replaced.push_back({nb::borrow(tenant_id), nb::borrow(connector_id), nb::borrow(name)});
      });
    });
  });
  std::unordered_map<PyObject*, KeptDefault> released = std::move(defaults_);
  defaults_.clear();
  data_ = std::move(replacement);
  for (const Replaced& entry : replaced) {
    nb::list changed = new_list();
    changed.append(entry.name);
    invalidate(entry.tenant_id, entry.connector_id, changed);
  }
}

nb::object ConnectorConfigRegistry::get(nb::str tenant_id, nb::str connector_id, nb::str name) {
  GilSafeGuard guard(lock_);
  nb::object found = scope(tenant_id, connector_id);
  nb::object record = found.is_valid() ? find(found, name) : nb::object();
  if (!record.is_valid()) return nb::none();
  return public_view(record);
}

nb::list ConnectorConfigRegistry::list(nb::str tenant_id, std::optional<nb::str> connector_id) {
  GilSafeGuard guard(lock_);
  nb::list views = new_list();
  nb::object tenant = find(data_, tenant_id);
  if (!tenant.is_valid()) return views;
  auto add_scope = [&](nb::handle configs) {
    for_each_item(configs, [&](nb::handle, nb::handle record) { views.append(public_view(record)); });
  };
  if (connector_id) {
    if (nb::object configs = find(tenant, *connector_id); configs.is_valid()) add_scope(configs);
  } else {
    for_each_item(tenant, [&](nb::handle, nb::handle configs) { add_scope(configs); });
  }
  return views;
}

bool ConnectorConfigRegistry::has_config(nb::str tenant_id, nb::str connector_id) {
  GilSafeGuard guard(lock_);
  nb::object found = scope(tenant_id, connector_id);
  return found.is_valid() && !is_empty(found);
}

nb::list ConnectorConfigRegistry::list_tenants() {
  GilSafeGuard guard(lock_);
  nb::list tenants = nb::steal<nb::list>(PyDict_Keys(data_.ptr()));
  // The sort may run the ids' own comparisons; the list is ours alone.
  if (!tenants || PyList_Sort(tenants.ptr()) < 0) throw nb::python_error();
  return tenants;
}

nb::dict ConnectorConfigRegistry::export_all() {
  GilSafeGuard guard(lock_);
  nb::dict snapshot = new_dict();
  for_each_item(data_, [&](nb::handle tenant_id, nb::handle tenant) {
    nb::dict connectors = new_dict();
    for_each_item(tenant, [&](nb::handle connector_id, nb::handle configs) {
      nb::list documents = new_list();
      for_each_item(configs, [&](nb::handle, nb::handle record) { documents.append(snapshot_document(record)); });
      dict_set(connectors, connector_id, documents);
    });
    dict_set(snapshot, tenant_id, connectors);
  });
  return snapshot;
}

nb::object ConnectorConfigRegistry::resolve(nb::str tenant_id, nb::str connector_id, std::optional<nb::str> name) {
  GilSafeGuard guard(lock_);
  nb::object found = scope(tenant_id, connector_id);
  auto not_found = [&]() {
    raise(names().not_found_error.get(),
          format("no config for tenant %R / connector %R", tenant_id.ptr(), connector_id.ptr()));
  };
  if (!found.is_valid() || is_empty(found)) not_found();
  if (name) {
    nb::object record = find(found, *name);
    if (!record.is_valid()) not_found();
    return record;
  }
  if (nb::object kept = kept_default(found); kept.is_valid()) return kept;
  // The first flagged record, else the first record; no caller code runs
  // during the walk.
  nb::object chosen;
  for_each_item(found, [&](nb::handle, nb::object record) {
    if (!chosen.is_valid() && record_of(record).is_default) chosen = std::move(record);
  });
  if (!chosen.is_valid()) chosen = first_record(found);
  if (!chosen.is_valid()) not_found();
  keep_default(found, chosen);
  return chosen;
}

// Counted under the mutex, as every reader works; the walk over the
// registry's own maps runs no Python code.
ConnectorConfigRegistry::Sizes ConnectorConfigRegistry::sizes() const {
  GilSafeGuard guard(lock_);
  Sizes sizes;
  sizes.tenants = PyDict_GET_SIZE(data_.ptr());
  Py_ssize_t tenant_position = 0;
  PyObject *tenant_id, *tenant;
  while (PyDict_Next(data_.ptr(), &tenant_position, &tenant_id, &tenant)) {
    Py_ssize_t scope_position = 0;
    PyObject *connector_id, *configs;
    while (PyDict_Next(tenant, &scope_position, &connector_id, &configs)) {
      if (PyDict_Check(configs)) sizes.configs += PyDict_GET_SIZE(configs);
    }
  }
  return sizes;
}

nb::dict ConnectorConfigRegistry::public_view(nb::handle record) {
  const ConfigRecord& stored = record_of(record);
  // Held: redaction may run the caller's code, which may assign another raw.
  nb::object raw = stored.raw;
  if (!raw.is_valid()) throw nb::type_error("ConfigRecord.raw must be a dict");
  nb::object view = redact(raw);
  if (!PyDict_Check(view.ptr())) throw nb::type_error("ConfigRecord.raw must be a dict");
  const Names& n = names();
  dict_set(view, n.name, stored.name);
  dict_set(view, n.default_, nb::bool_(stored.is_default));
  dict_set(view, n.connector_id, stored.connector_id);
  return nb::borrow<nb::dict>(view);
}

namespace {

// The reads every tool call makes, called positionally with text: without
// nanobind's general dispatch. Any other call goes to the binding.
ConnectorConfigRegistry* registry_of(PyObject* self) {
  if (!nb::isinstance<ConnectorConfigRegistry>(self) || !nb::inst_ready(self)) return nullptr;
  return nb::inst_ptr<ConnectorConfigRegistry>(self);
}

bool texts(PyObject* const* args, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!PyUnicode_Check(args[i])) return false;
  }
  return true;
}

PyObject* fast_resolve(PyObject* const* args, size_t nargs, PyObject* kwnames) {
  if (nargs != 4 || kwnames || !texts(args + 1, 2) || (args[3] != Py_None && !PyUnicode_Check(args[3]))) {
    return kDeclined;
  }
  ConnectorConfigRegistry* registry = registry_of(args[0]);
  if (!registry) return kDeclined;
  return fast_guarded([&] {
    std::optional<nb::str> name;
    if (args[3] != Py_None) name = nb::borrow<nb::str>(args[3]);
    return registry->resolve(nb::borrow<nb::str>(args[1]), nb::borrow<nb::str>(args[2]), std::move(name))
        .release()
        .ptr();
  });
}

PyObject* fast_has_config(PyObject* const* args, size_t nargs, PyObject* kwnames) {
  if (nargs != 3 || kwnames || !texts(args + 1, 2)) return kDeclined;
  ConnectorConfigRegistry* registry = registry_of(args[0]);
  if (!registry) return kDeclined;
  return fast_guarded([&] {
    const bool has = registry->has_config(nb::borrow<nb::str>(args[1]), nb::borrow<nb::str>(args[2]));
    return Py_NewRef(has ? Py_True : Py_False);
  });
}

PyObject* fast_get(PyObject* const* args, size_t nargs, PyObject* kwnames) {
  if (nargs != 4 || kwnames || !texts(args + 1, 3)) return kDeclined;
  ConnectorConfigRegistry* registry = registry_of(args[0]);
  if (!registry) return kDeclined;
  return fast_guarded([&] {
    return registry->get(nb::borrow<nb::str>(args[1]), nb::borrow<nb::str>(args[2]), nb::borrow<nb::str>(args[3]))
        .release()
        .ptr();
  });
}

nb::str registry_repr(const ConnectorConfigRegistry& registry) {
  const ConnectorConfigRegistry::Sizes sizes = registry.sizes();
  return format("%U(tenants=%zd, configs=%zd)", class_name(instance_of(registry)).ptr(), sizes.tenants,
                sizes.configs);
}

}  // namespace

void bind_registry(nb::module_& module) {
  using Registry = ConnectorConfigRegistry;
  nb::class_<Registry> cls(module, "ConnectorConfigRegistry", nb::type_slots(gc_slots<Registry>()),
                       nb::is_weak_referenceable(),
                       "Every tenant's named connector configurations, one default per (tenant, connector) scope.");
  cls.def(nb::init<>())
      .def("attach_factory", &Registry::attach_factory, nb::arg("factory").none(),
           nb::sig("def attach_factory(self, factory: _ConnectorFactory | None) -> None"),
           "Attach the connector factory whose invalidate_configs hears of every write (None detaches).")
      .def("create", &Registry::create, nb::arg("tenant_id"), nb::arg("connector_id"), nb::arg("doc").none(),
           nb::sig("def create(self, tenant_id: str, connector_id: str, doc: dict[str, typing.Any]) -> ConfigRecord"))
      .def("update", &Registry::update, nb::arg("tenant_id"), nb::arg("connector_id"), nb::arg("name"),
           nb::arg("doc").none(),
           nb::sig("def update(self, tenant_id: str, connector_id: str, name: str, doc: dict[str, typing.Any]) -> "
                   "ConfigRecord"))
      .def("set_default", &Registry::set_default, nb::arg("tenant_id"), nb::arg("connector_id"), nb::arg("name"))
      .def("delete", &Registry::remove, nb::arg("tenant_id"), nb::arg("connector_id"), nb::arg("name"),
           nb::arg("new_default").none() = nb::none())
      .def("init", &Registry::init, nb::arg("payload").none(),
           nb::sig("def init(self, payload: dict[str, dict[str, list[dict[str, typing.Any]]]]) -> None"))
      .def("get", &Registry::get, nb::arg("tenant_id"), nb::arg("connector_id"), nb::arg("name"),
           nb::sig("def get(self, tenant_id: str, connector_id: str, name: str) -> dict[str, typing.Any] | None"))
      .def("list", &Registry::list, nb::arg("tenant_id"), nb::arg("connector_id").none() = nb::none(),
           nb::sig("def list(self, tenant_id: str, connector_id: str | None = None) -> "
                   "builtins.list[dict[str, typing.Any]]"))
      .def("has_config", &Registry::has_config, nb::arg("tenant_id"), nb::arg("connector_id"))
      .def("list_tenants", &Registry::list_tenants, nb::sig("def list_tenants(self) -> builtins.list[str]"))
      .def("export_all", &Registry::export_all,
           nb::sig("def export_all(self) -> dict[str, dict[str, builtins.list[dict[str, typing.Any]]]]"))
      .def("resolve", &Registry::resolve, nb::arg("tenant_id"), nb::arg("connector_id"), nb::arg("name").none(),
           nb::sig("def resolve(self, tenant_id: str, connector_id: str, name: str | None) -> ConfigRecord"))
      .def_static("_build_scope", &Registry::build_scope, nb::arg("tenant_id"), nb::arg("connector_id"),
                  nb::arg("docs"),
                  nb::sig("def _build_scope(tenant_id: str, connector_id: str, docs: builtins.list[object]) -> "
                          "dict[str, ConfigRecord]"))
      .def_static(
          "_public_view", [](nb::handle record) {
            // A record made by ConfigRecord.__new__ alone has no fields to read.
            if (!nb::isinstance<ConfigRecord>(record) || !nb::inst_ready(record)) {
              throw nb::type_error("_public_view() expects a ConfigRecord");
            }
            return Registry::public_view(record);
          },
          nb::arg("record"),
                  nb::sig("def _public_view(record: ConfigRecord) -> dict[str, object]"));
  cls.def("__repr__", &registry_repr, nb::sig("def __repr__(self, /) -> str"));
  add_fast_path(cls, "resolve", &fast_resolve);
  add_fast_path(cls, "has_config", &fast_has_config);
  add_fast_path(cls, "get", &fast_get);
}

}  // namespace qb::config_registry
