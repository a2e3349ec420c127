#include "config_registry/registry.hpp"

#include <vector>

#include <nanobind/stl/optional.h>

#include "config_registry/document.hpp"
#include "config_registry/names.hpp"
#include "config_registry/record.hpp"
#include "core/dict_items.hpp"
#include "core/dicts.hpp"
#include "core/errors.hpp"
#include "core/gc.hpp"
#include "core/python.hpp"

namespace qb::config_registry {

namespace {

// Borrowed lookup in a dict that only this module fills; nullptr when absent.
PyObject* find(nb::handle dict, nb::handle key) {
  PyObject* value = PyDict_GetItemWithError(dict.ptr(), key.ptr());
  if (!value && PyErr_Occurred()) throw nb::python_error();
  return value;
}

bool is_empty(nb::handle dict) { return PyDict_GET_SIZE(dict.ptr()) == 0; }

bool claims_default(nb::handle doc) { return find(doc, names().default_.get()) == Py_True; }

nb::handle doc_name(nb::handle doc) { return find(doc, names().name.get()); }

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
  data_.clear();
  factory_ = nb::none();
}

nb::handle ConnectorConfigRegistry::scope(nb::handle tenant_id, nb::handle connector_id) const {
  PyObject* tenant = find(data_, tenant_id);
  if (!tenant) return nb::handle();
  return find(tenant, connector_id);
}

nb::handle ConnectorConfigRegistry::require(nb::handle tenant_id, nb::handle connector_id, nb::handle name) const {
  nb::handle found = scope(tenant_id, connector_id);
  PyObject* record = found ? find(found, name) : nullptr;
  if (!record) no_config(tenant_id, connector_id, name);
  return record;
}

void ConnectorConfigRegistry::invalidate(nb::handle tenant_id, nb::handle connector_id, nb::list changed) const {
  nb::object factory = factory_;
  if (factory.is_none()) return;
  factory.attr(names().invalidate_configs.get())(tenant_id, connector_id, changed);
}

nb::object ConnectorConfigRegistry::create(nb::str tenant_id, nb::str connector_id, nb::handle doc) {
  validate_doc(doc);
  nb::object name = nb::borrow(doc_name(doc));
  const bool claims = claims_default(doc);
  GilSafeGuard guard(lock_);

  auto holds_name = [&]() {
    nb::handle existing = scope(tenant_id, connector_id);
    return existing && dict_contains(existing, name);
  };
  if (holds_name()) name_conflict(tenant_id, connector_id, name);
  // Built before any map is added, so a document whose copy or exposure list
  // fails leaves the registry exactly as it was.
  nb::object record = record_from(tenant_id, connector_id, name, doc, false);
  // The copy may have run the caller's code, which may have called back into
  // the registry on this thread: nothing looked up before it is used after.
  if (holds_name()) name_conflict(tenant_id, connector_id, name);

  nb::object tenant = nb::borrow(find(data_, tenant_id));
  if (!tenant.is_valid()) {
    tenant = nb::dict();
    dict_set(data_, tenant_id, tenant);
  }
  nb::object target = nb::borrow(find(tenant, connector_id));
  if (!target.is_valid()) {
    target = nb::dict();
    dict_set(tenant, connector_id, target);
  }
  const bool make_default = is_empty(target) || claims;
  record_of(record).is_default = make_default;

  nb::list changed;
  changed.append(name);
  if (make_default) {
    for_each_item(target, [&](nb::handle, nb::handle other) {
      ConfigRecord& stored = record_of(other);
      if (stored.is_default) {
        stored.is_default = false;
        changed.append(stored.name);
      }
    });
  }
  dict_set(target, name, record);
  invalidate(tenant_id, connector_id, changed);
  return record;
}

nb::object ConnectorConfigRegistry::update(nb::str tenant_id, nb::str connector_id, nb::str name, nb::handle doc) {
  validate_doc(doc);
  nb::object new_name = nb::borrow(doc_name(doc));
  const int same = PyObject_RichCompareBool(new_name.ptr(), name.ptr(), Py_EQ);
  if (same < 0) throw nb::python_error();
  if (!same) {
    raise(names().registry_error.get(),
          format("config name is immutable: cannot rename %R to %R (delete + create instead)", name.ptr(),
                 new_name.ptr()));
  }
  GilSafeGuard guard(lock_);
  nb::object record = nb::borrow(require(tenant_id, connector_id, name));
  nb::object raw = deep_copy(doc);
  nb::list exposed = exposure_list(doc);
  ConfigRecord& stored = record_of(record);
  stored.raw = std::move(raw);
  stored.exposed_via = std::move(exposed);

  nb::list changed;
  changed.append(name);
  invalidate(tenant_id, connector_id, changed);
  return record;
}

void ConnectorConfigRegistry::set_default(nb::str tenant_id, nb::str connector_id, nb::str name) {
  GilSafeGuard guard(lock_);
  nb::handle found = scope(tenant_id, connector_id);
  if (!found || !dict_contains(found, name)) no_config(tenant_id, connector_id, name);
  nb::list changed;
  for_each_item(found, [&](nb::handle key, nb::handle value) {
    ConfigRecord& stored = record_of(value);
    const int wanted = PyObject_RichCompareBool(key.ptr(), name.ptr(), Py_EQ);
    if (wanted < 0) throw nb::python_error();
    if (stored.is_default != (wanted == 1)) {
      stored.is_default = wanted == 1;
      changed.append(stored.name);
    }
  });
  if (nb::len(changed) > 0) invalidate(tenant_id, connector_id, changed);
}

void ConnectorConfigRegistry::remove(nb::str tenant_id, nb::str connector_id, nb::str name,
                                     std::optional<nb::str> new_default) {
  GilSafeGuard guard(lock_);
  nb::object record = nb::borrow(require(tenant_id, connector_id, name));
  nb::object found = nb::borrow(scope(tenant_id, connector_id));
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

  if (PyDict_DelItem(found.ptr(), name.ptr()) < 0) throw nb::python_error();
  nb::list changed;
  changed.append(name);
  if (is_empty(found)) {
    nb::object tenant = nb::borrow(find(data_, tenant_id));
    if (PyDict_DelItem(tenant.ptr(), connector_id.ptr()) < 0) throw nb::python_error();
    if (is_empty(tenant) && PyDict_DelItem(data_.ptr(), tenant_id.ptr()) < 0) throw nb::python_error();
  } else if (was_default) {
    record_of(find(found, *new_default)).is_default = true;
    changed.append(*new_default);
  }
  invalidate(tenant_id, connector_id, changed);
}

nb::dict ConnectorConfigRegistry::build_scope(nb::handle tenant_id, nb::handle connector_id, nb::handle docs) {
  nb::dict built;
  nb::object default_name;
  nb::object items = nb::steal(PySequence_Fast(docs.ptr(), "init payload documents must be a list"));
  if (!items) throw nb::python_error();
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i) {
    nb::object doc = nb::borrow(PySequence_Fast_GET_ITEM(items.ptr(), i));
    validate_doc(doc);
    nb::object name = nb::borrow(doc_name(doc));
    if (dict_contains(built, name)) {
      raise(names().name_conflict_error.get(), format("duplicate config name %R for %R/%R", name.ptr(),
                                                      tenant_id.ptr(), connector_id.ptr()));
    }
    const bool is_default = claims_default(doc);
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
  if (!default_name.is_valid() && !is_empty(built)) {
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* first;
    PyDict_Next(built.ptr(), &position, &key, &first);
    record_of(first).is_default = true;
  }
  return built;
}

void ConnectorConfigRegistry::init(nb::handle payload) {
  const Names& n = names();
  if (!PyDict_Check(payload.ptr())) raise(n.registry_error.get(), "init payload must be a JSON object");

  nb::dict replacement;
  for_each_item(payload, [&](nb::handle tenant_id, nb::handle connectors) {
    if (!PyDict_Check(connectors.ptr())) {
      raise(n.registry_error.get(), format("init payload for tenant %R must be a JSON object", tenant_id.ptr()));
    }
    nb::dict tenant;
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
  data_ = std::move(replacement);
  for (const Replaced& entry : replaced) {
    nb::list changed;
    changed.append(entry.name);
    invalidate(entry.tenant_id, entry.connector_id, changed);
  }
}

nb::object ConnectorConfigRegistry::get(nb::str tenant_id, nb::str connector_id, nb::str name) {
  GilSafeGuard guard(lock_);
  nb::handle found = scope(tenant_id, connector_id);
  PyObject* record = found ? find(found, name) : nullptr;
  if (!record) return nb::none();
  return public_view(record);
}

nb::list ConnectorConfigRegistry::list(nb::str tenant_id, std::optional<nb::str> connector_id) {
  GilSafeGuard guard(lock_);
  nb::list views;
  nb::handle tenant = find(data_, tenant_id);
  if (!tenant) return views;
  auto add_scope = [&](nb::handle configs) {
    for_each_item(configs, [&](nb::handle, nb::handle record) { views.append(public_view(record)); });
  };
  if (connector_id) {
    if (nb::handle configs = find(tenant, *connector_id)) add_scope(configs);
  } else {
    for_each_item(tenant, [&](nb::handle, nb::handle configs) { add_scope(configs); });
  }
  return views;
}

bool ConnectorConfigRegistry::has_config(nb::str tenant_id, nb::str connector_id) {
  GilSafeGuard guard(lock_);
  nb::handle found = scope(tenant_id, connector_id);
  return found && !is_empty(found);
}

nb::list ConnectorConfigRegistry::list_tenants() {
  GilSafeGuard guard(lock_);
  nb::list tenants = nb::steal<nb::list>(PyDict_Keys(data_.ptr()));
  if (!tenants || PyList_Sort(tenants.ptr()) < 0) throw nb::python_error();
  return tenants;
}

nb::dict ConnectorConfigRegistry::export_all() {
  GilSafeGuard guard(lock_);
  nb::dict snapshot;
  for_each_item(data_, [&](nb::handle tenant_id, nb::handle tenant) {
    nb::dict connectors;
    for_each_item(tenant, [&](nb::handle connector_id, nb::handle configs) {
      nb::list documents;
      for_each_item(configs, [&](nb::handle, nb::handle record) { documents.append(snapshot_document(record)); });
      dict_set(connectors, connector_id, documents);
    });
    dict_set(snapshot, tenant_id, connectors);
  });
  return snapshot;
}

nb::object ConnectorConfigRegistry::resolve(nb::str tenant_id, nb::str connector_id, std::optional<nb::str> name) {
  GilSafeGuard guard(lock_);
  nb::handle found = scope(tenant_id, connector_id);
  auto not_found = [&]() {
    raise(names().not_found_error.get(),
          format("no config for tenant %R / connector %R", tenant_id.ptr(), connector_id.ptr()));
  };
  if (!found || is_empty(found)) not_found();
  if (name) {
    PyObject* record = find(found, *name);
    if (!record) not_found();
    return nb::borrow(record);
  }
  nb::handle chosen;
  for_each_item(found, [&](nb::handle, nb::handle record) {
    if (!chosen && record_of(record).is_default) chosen = record;
  });
  if (!chosen) {
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* first;
    PyDict_Next(found.ptr(), &position, &key, &first);
    chosen = first;
  }
  return nb::borrow(chosen);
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

void bind_registry(nb::module_& module) {
  using Registry = ConnectorConfigRegistry;
  nb::class_<Registry>(module, "ConnectorConfigRegistry", nb::type_slots(gc_slots<Registry>()),
                       nb::is_weak_referenceable(),
                       "Every tenant's named connector configurations, one default per (tenant, connector) scope.")
      .def(nb::init<>())
      .def("attach_factory", &Registry::attach_factory, nb::arg("factory").none(),
           "Attach the connector factory whose invalidate_configs hears of every write (None detaches).")
      .def("create", &Registry::create, nb::arg("tenant_id"), nb::arg("connector_id"), nb::arg("doc").none(),
           nb::sig("def create(self, tenant_id: str, connector_id: str, doc: object) -> ConfigRecord"))
      .def("update", &Registry::update, nb::arg("tenant_id"), nb::arg("connector_id"), nb::arg("name"),
           nb::arg("doc").none(),
           nb::sig("def update(self, tenant_id: str, connector_id: str, name: str, doc: object) -> ConfigRecord"))
      .def("set_default", &Registry::set_default, nb::arg("tenant_id"), nb::arg("connector_id"), nb::arg("name"))
      .def("delete", &Registry::remove, nb::arg("tenant_id"), nb::arg("connector_id"), nb::arg("name"),
           nb::arg("new_default").none() = nb::none())
      .def("init", &Registry::init, nb::arg("payload").none(),
           nb::sig("def init(self, payload: dict[str, dict[str, list[dict[str, object]]]]) -> None"))
      .def("get", &Registry::get, nb::arg("tenant_id"), nb::arg("connector_id"), nb::arg("name"),
           nb::sig("def get(self, tenant_id: str, connector_id: str, name: str) -> dict[str, object] | None"))
      .def("list", &Registry::list, nb::arg("tenant_id"), nb::arg("connector_id").none() = nb::none(),
           nb::sig("def list(self, tenant_id: str, connector_id: str | None = None) -> "
                   "builtins.list[dict[str, object]]"))
      .def("has_config", &Registry::has_config, nb::arg("tenant_id"), nb::arg("connector_id"))
      .def("list_tenants", &Registry::list_tenants, nb::sig("def list_tenants(self) -> builtins.list[str]"))
      .def("export_all", &Registry::export_all,
           nb::sig("def export_all(self) -> dict[str, dict[str, builtins.list[dict[str, object]]]]"))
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
}

}  // namespace qb::config_registry
