#include "tenant_ledger/tenants_file.hpp"

#include "core/dicts.hpp"
#include "core/environment.hpp"
#include "core/errors.hpp"
#include "core/python.hpp"
#include "tenant_ledger/durable_file.hpp"
#include "tenant_ledger/expansion.hpp"
#include "tenant_ledger/ledger_lock.hpp"
#include "tenant_ledger/maps.hpp"
#include "tenant_ledger/mirror.hpp"
#include "tenant_ledger/plain_data.hpp"
#include "tenant_ledger/shapes.hpp"
#include "tenant_ledger/state.hpp"

namespace qb::tenant_ledger {

namespace {

constexpr const char* kTenantsPathEnv = "QB_TENANTS_PATH";
constexpr const char* kPlaygroundTenantsPathEnv = "QB_PLAYGROUND_TENANTS_PATH";

nb::object module_constant(const char* name, const Immortal& fallback) {
  nb::object value = dict_get(state().module_dict.get(), nb::str(name));
  return value.is_valid() ? value : fallback.object();
}

bool is_file(nb::handle path) { return truthy(path.attr("is_file")()); }

// A top-level section; missing or empty (null, false, zero, "", [], {})
// reads as an empty map.
nb::object section(nb::handle raw, nb::handle key) {
  nb::object value = dict_get(raw, key);
  if (!value.is_valid() || !truthy(value)) return new_dict();
  return value;
}

// `path` with its extension replaced by ".yaml.tmp" (or that appended when
// the name has none), in the same directory.
nb::object temporary_sibling(nb::handle path) {
  nb::object name_attribute = path.attr("name");
  // The module's path constants may be replaced by any object.
  if (!PyUnicode_Check(name_attribute.ptr())) throw nb::type_error("the tenants file path's name must be a str");
  nb::str name = nb::borrow<nb::str>(name_attribute);
  const Py_ssize_t length = PyUnicode_GET_LENGTH(name.ptr());
  const Py_ssize_t dot = PyUnicode_FindChar(name.ptr(), '.', 0, length, -1);
  if (dot == -2) throw nb::python_error();
  nb::object stem = name;
  if (dot > 0 && dot < length - 1) stem = nb::steal(PyUnicode_Substring(name.ptr(), 0, dot));
  if (!stem.is_valid()) throw nb::python_error();
  return path.attr("with_name")(format("%U.yaml.tmp", stem.ptr()));
}

nb::dict path_extra(nb::handle path) {
  nb::dict extra = new_dict();
  extra[state().key_path.get()] = to_str(path);
  return extra;
}

// Applies one document: created when its name is new in the scope, else
// updated in place. An error of `update` other than a vanished scope ends
// the load, with the `create` error kept as its context.
void apply_document(nb::handle store, nb::handle tenant_id, nb::handle connector_id, nb::handle name,
                    nb::handle doc) {
  const State& s = state();
  try {
    store.attr("create")(tenant_id, connector_id, doc);
  } catch (nb::python_error& created) {
    if (!created.matches(PyExc_Exception)) throw;
    try {
      store.attr("update")(tenant_id, connector_id, name, doc);
    } catch (nb::python_error& updated) {
      if (updated.matches(s.config_not_found_error.get())) {
        nb::dict extra = new_dict();
        extra[s.key_tenant_id.get()] = tenant_id;
        extra[s.key_connector_id.get()] = connector_id;
        extra[s.key_config_name.get()] = name;
        logger().log(Level::warning, nb::str("Could not load tenant config"), nb::tuple(), extra);
        return;
      }
      PyObject* context = PyException_GetContext(updated.value().ptr());
      if (context) {
        Py_DECREF(context);
      } else if (updated.value().ptr() != created.value().ptr()) {
        PyException_SetContext(updated.value().ptr(), Py_NewRef(created.value().ptr()));
      }
      throw;
    }
  }
}

// The text form of what the file gives for an id, a name, a key or a
// secret. An integer past the interpreter's limit on decimal digits has
// none: the load is refused, naming where the value stands.
template <typename Where>
nb::str text_form(nb::handle value, Where where) {
  try {
    return to_str(value);
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_ValueError)) throw;
    nb::str place = where();
    raise_from(error, PyExc_ValueError, format("tenants file: %U has no text form", place.ptr()));
  }
}

void load_configurations(nb::handle store, nb::handle tenants) {
  const State& s = state();
  for (nb::handle tenant_item : mapping_items(tenants, "tenants")) {
    auto [tenant_key, connectors] = pair_of(tenant_item);
    if (!is_dict(connectors)) continue;
    // Ids are text even where YAML read a bare 123 or true as another kind.
    nb::str tenant_id = text_form(tenant_key, [] { return format("a tenant id of the configurations"); });
    for (nb::handle connector_item : mapping_items(connectors, "connectors")) {
      auto [connector_key, documents] = pair_of(connector_item);
      if (!PyList_Check(documents.ptr())) continue;
      nb::str connector_id = text_form(
          connector_key, [&] { return format("a connector id of tenant %R's configurations", tenant_id.ptr()); });
      nb::list snapshot = nb::steal<nb::list>(PySequence_List(documents.ptr()));
      if (!snapshot.is_valid()) throw nb::python_error();
      for (nb::handle doc : snapshot) {
        if (!PyDict_Check(doc.ptr())) continue;
        nb::object name = dict_get(doc, s.key_name.get());
        if (!name.is_valid() || !truthy(name)) continue;
        nb::str text = text_form(name, [&] {
          return format("a document name of tenant %R, connector %R", tenant_id.ptr(), connector_id.ptr());
        });
        apply_document(store, tenant_id, connector_id, text, doc);
      }
    }
  }
}

// Builds the new mirror and the overlay store's new content from the
// `secrets` section, touching neither the current mirror nor the store.
void read_secrets(nb::handle secrets, nb::handle mirror, nb::handle flat) {
  nb::object key_function = scoped_key_function();
  for (nb::handle tenant_item : mapping_items(secrets, "secrets")) {
    auto [tenant_key, connectors] = pair_of(tenant_item);
    if (!is_dict(connectors)) continue;
    nb::str tenant_id = text_form(tenant_key, [] { return format("a tenant id of the secrets"); });
    for (nb::handle connector_item : mapping_items(connectors, "connectors")) {
      auto [connector_key, kv] = pair_of(connector_item);
      if (!is_dict(kv)) continue;
      if (is_legacy_connector_secrets(kv)) {
        logger().log(Level::warning,
                     nb::str("Skipping legacy connector-scoped secrets; re-save credentials per named config"));
        continue;
      }
      nb::str connector_id =
          text_form(connector_key, [&] { return format("a connector id of tenant %R's secrets", tenant_id.ptr()); });
      for (nb::handle config_item : mapping_items(kv, "configs")) {
        auto [config_key, entries] = pair_of(config_item);
        if (!is_dict(entries)) continue;
        nb::str config_name = text_form(config_key, [&] {
          return format("a config name of tenant %R, connector %R", tenant_id.ptr(), connector_id.ptr());
        });
        for (nb::handle secret_item : mapping_items(entries, "secrets")) {
          auto [key, value] = pair_of(secret_item);
          nb::str logical_key = text_form(key, [&] {
            return format("a secret key of tenant %R, connector %R, config %R", tenant_id.ptr(), connector_id.ptr(),
                          config_name.ptr());
          });
          nb::str text = text_form(value, [&] {
            return format("the secret %R of tenant %R, connector %R, config %R", logical_key.ptr(), tenant_id.ptr(),
                          connector_id.ptr(), config_name.ptr());
          });
          dict_set(flat, scoped_key(key_function, tenant_id, connector_id, logical_key, config_name), text);
          nb::object tenant = child_dict_or_create(mirror, tenant_id);
          nb::object connector = child_dict_or_create(tenant, connector_id);
          dict_set(child_dict_or_create(connector, config_name), logical_key, text);
        }
      }
    }
  }
}

// The file's single document, as the safe loader gives it. The document is
// measured on its composed nodes and refused before anything is built from
// them (expansion.hpp says what is counted). Both limits grow with the file,
// so a file that spells its data out, as every save does, always loads.
nb::object parse(nb::handle stream, nb::handle path, size_t length) {
  const State& s = state();
  nb::object loader = nb::borrow(s.yaml_loader.get())(stream);
  nb::object raw = nb::none();
  try {
    nb::object root = loader.attr("get_single_node")();
    if (!root.is_none()) {
      const std::uint64_t cost_limit = kMaxExpandedSize + length;
      const std::uint64_t merged_limit = kMaxMergedEntries + length;
      const Expansion expansion = expansion_of(root, cost_limit, merged_limit);
      if (expansion.recursive.is_valid()) {
        nb::object mark = expansion.recursive.attr("start_mark");
        raise(s.yaml_error.get(),
              format("tenants file %U: the YAML node at line %S, column %S is used inside itself through an "
                     "alias; nothing was loaded",
                     to_str(path).ptr(), nb::int_(mark.attr("line") + nb::int_(1)).ptr(),
                     nb::int_(mark.attr("column") + nb::int_(1)).ptr()));
      }
      if (expansion.merged > merged_limit) {
        raise(s.yaml_error.get(), format("tenants file %U: its YAML merge keys copy more than %llu merged entries; "
                                         "nothing was loaded",
                                         to_str(path).ptr(), static_cast<unsigned long long>(merged_limit)));
      }
      if (expansion.cost > cost_limit) {
        raise(s.yaml_error.get(), format("tenants file %U: its YAML aliases expand to more than %llu values and "
                                         "characters; nothing was loaded",
                                         to_str(path).ptr(), static_cast<unsigned long long>(cost_limit)));
      }
      raw = loader.attr("construct_document")(root);
    }
  } catch (...) {
    loader.attr("dispose")();
    throw;
  }
  loader.attr("dispose")();
  return raw;
}

}  // namespace

void install_tenants_file(nb::module_& module) {
  State& s = state();
  nb::module_ yaml = nb::module_::import_("yaml");
  // libyaml's loader and dumper read and write the same documents, faster.
  s.yaml_loader = Immortal(nb::hasattr(yaml, "CSafeLoader") ? yaml.attr("CSafeLoader") : yaml.attr("SafeLoader"));
  s.yaml_mapping_node = Immortal(import_attr("yaml.nodes", "MappingNode"));
  s.yaml_sequence_node = Immortal(import_attr("yaml.nodes", "SequenceNode"));
  s.yaml_dumper = Immortal(
      install_plain_types(nb::hasattr(yaml, "CSafeDumper") ? yaml.attr("CSafeDumper") : yaml.attr("SafeDumper")));
  s.yaml_dump = Immortal(yaml.attr("dump"));
  s.yaml_error = Immortal(yaml.attr("YAMLError"));
  s.yaml_representer_error = Immortal(import_attr("yaml.representer", "RepresenterError"));
  s.date_type = Immortal(import_attr("datetime", "date"));
  s.datetime_type = Immortal(import_attr("datetime", "datetime"));
  s.string_io = Immortal(import_attr("io", "StringIO"));

  nb::object path_type = import_attr("pathlib", "Path");
  s.path_type = Immortal(path_type);
  nb::object own_file = path_type(module.attr("__file__")).attr("resolve")();
  nb::object root = own_file.attr("parent").attr("parent").attr("parent");
  nb::object config_dir = root.attr("joinpath")("config");
  s.default_tenants_path = Immortal(config_dir.attr("joinpath")("tenants.yaml"));
  s.legacy_tenants_path = Immortal(config_dir.attr("joinpath")("playground_tenants.yaml"));
  module.attr("_REPO_ROOT") = root;
  module.attr("DEFAULT_TENANTS_PATH") = s.default_tenants_path.object();
  module.attr("_LEGACY_TENANTS_PATH") = s.legacy_tenants_path.object();
}

nb::object tenants_path(bool for_write) {
  const State& s = state();
  for (const char* variable : {kTenantsPathEnv, kPlaygroundTenantsPathEnv}) {
    std::optional<nb::str> value = env_get(variable);
    if (!value) continue;
    nb::str trimmed = strip(*value);
    if (PyUnicode_GET_LENGTH(trimmed.ptr()) > 0) return nb::borrow(s.path_type.get())(trimmed);
  }
  // The two paths are read from the module at each call, so an application
  // (or a test) may point them elsewhere.
  nb::object default_path = module_constant("DEFAULT_TENANTS_PATH", s.default_tenants_path);
  if (for_write || is_file(default_path)) return default_path;
  nb::object legacy_path = module_constant("_LEGACY_TENANTS_PATH", s.legacy_tenants_path);
  if (is_file(legacy_path)) return legacy_path;
  return default_path;
}

void save_tenants(nb::handle store) {
  const State& s = state();
  nb::object path = tenants_path(true);
  {
    LedgerLock guard;
    nb::dict payload = new_dict();
    payload[s.key_tenants.get()] = store.attr("export_all")();
    payload[s.key_secrets.get()] = export_secrets_mirror();
    // Written as plain data: ids, names and documents may hold subclasses
    // of the built-in types, which the safe writer refuses.
    nb::object text = nb::borrow(s.yaml_dump.get())(plain_data(payload), nb::arg("Dumper") = s.yaml_dumper.get(),
                                                     nb::arg("default_flow_style") = false,
                                                     nb::arg("allow_unicode") = true, nb::arg("sort_keys") = false);
    if (!PyUnicode_Check(text.ptr())) throw nb::type_error("the YAML dumper returned no text");
    nb::object directory = path.attr("parent");
    directory.attr("mkdir")(nb::arg("parents") = true, nb::arg("exist_ok") = true);
    replace_file(temporary_sibling(path), path, directory, nb::borrow<nb::str>(text));
  }
  logger().log(Level::info, nb::str("Wrote tenants file"), nb::tuple(), path_extra(path));
}

void load_tenants(nb::handle store) {
  const State& s = state();
  nb::object path = tenants_path(false);
  if (!is_file(path)) return;
  LedgerLock guard;

  const std::string content = read_file(path);
  nb::object text = nb::steal(PyUnicode_DecodeUTF8(content.data(), static_cast<Py_ssize_t>(content.size()), "strict"));
  if (!text.is_valid()) throw nb::python_error();
  // Read through a named stream: the reader's errors then name the file and
  // quote none of its lines, which may hold secrets.
  nb::object stream = nb::borrow(s.string_io.get())(text);
  stream.attr("name") = to_str(path);
  nb::object raw = parse(stream, path, content.size());
  if (!truthy(raw)) raw = new_dict();
  if (!PyDict_Check(raw.ptr())) {
    logger().log(Level::warning, nb::str("Ignoring invalid tenants file"), nb::tuple(), path_extra(path));
    return;
  }

  nb::object tenants = section(raw, s.key_tenants.get());
  if (is_dict(tenants)) load_configurations(store, tenants);

  // The new mirror and the store's new content are built aside and put in
  // place together, so a failure part way leaves both as they were.
  nb::dict mirror = new_dict();
  nb::dict flat = new_dict();
  nb::object secrets = section(raw, s.key_secrets.get());
  if (is_dict(secrets)) read_secrets(secrets, mirror, flat);
  overlay_store().attr("replace_all")(flat);
  replace_mirror(mirror);

  nb::dict extra = path_extra(path);
  extra[s.key_tenants.get()] = is_dict(tenants) ? PyDict_GET_SIZE(tenants.ptr()) : 0;
  logger().log(Level::info, nb::str("Loaded tenants file"), nb::tuple(), extra);

  const size_t undeclared = nb::len(undeclared_in_mirror());
  if (undeclared > 0) {
    logger().log(Level::warning,
                 nb::str("Loaded persisted secrets for %d connector(s) with no declared secret shape; these were "
                         "stored before the declaration requirement and are served unvalidated. Call "
                         "undeclared_persisted_connectors() for the ids"),
                 nb::make_tuple(undeclared));
  }
}

bool is_legacy_connector_secrets(nb::handle kv) {
  nb::list items = mapping_items(kv, "kv");
  if (nb::len(items) == 0) return false;
  for (nb::handle item : items) {
    if (PyDict_Check(pair_of(item).second.ptr())) return false;
  }
  return true;
}

}  // namespace qb::tenant_ledger
