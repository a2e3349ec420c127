#include "config_registry/record.hpp"

#include "config_registry/document.hpp"
#include "config_registry/names.hpp"
#include "core/gc.hpp"
#include "core/python.hpp"
#include "core/repr.hpp"

namespace qb::config_registry {

namespace {

// The fields as new references: repr() and == of a field may run the caller's
// code, which may assign another value to a field of either record.
struct Fields {
  nb::object tenant_id, connector_id, name, raw, exposed_via;
  bool is_default;

  explicit Fields(const ConfigRecord& record)
      : tenant_id(record.tenant_id), connector_id(record.connector_id), name(record.name), raw(record.raw),
        exposed_via(record.exposed_via), is_default(record.is_default) {}
};

// The document as every read view shows it: a record that reaches a log line
// or a traceback must not carry its secrets there. A document that redaction
// refuses (one assigned to the record nesting too deeply, or containing
// itself) is named by the refusal, so that the repr still shows the rest.
nb::str shown_document(nb::handle raw) {
  if (!raw.is_valid()) return quoted(raw);
  try {
    return quoted(redact(raw));
  } catch (nb::python_error& error) {
    if (!error.matches(names().registry_error.get())) throw;
    return format("<%S>", error.value().ptr());
  }
}

// As the read views show it, with the fields held while they are formatted.
nb::str record_repr(const ConfigRecord& record) {
  nb::object self = instance_of(record);
  ReprGuard guard(self);
  if (guard.recursive()) return recursive_repr(self);
  const Fields held(record);
  return format("%U(tenant_id=%R, connector_id=%R, name=%R, default=%s, raw=%U, exposed_via=%R)",
                class_name(self).ptr(), held.tenant_id.ptr(), held.connector_id.ptr(), held.name.ptr(),
                held.is_default ? "True" : "False", shown_document(held.raw).ptr(), held.exposed_via.ptr());
}

bool equal(nb::handle left, nb::handle right) {
  const int result = PyObject_RichCompareBool(left.ptr(), right.ptr(), Py_EQ);
  if (result < 0) throw nb::python_error();
  return result == 1;
}

nb::object record_eq(const ConfigRecord& self, nb::handle other) {
  if (!nb::isinstance<ConfigRecord>(other)) return nb::borrow(Py_NotImplemented);
  const Fields mine(self), theirs(nb::cast<const ConfigRecord&>(other));
  const bool same = mine.is_default == theirs.is_default && equal(mine.tenant_id, theirs.tenant_id) &&
                    equal(mine.connector_id, theirs.connector_id) && equal(mine.name, theirs.name) &&
                    equal(mine.raw, theirs.raw) && equal(mine.exposed_via, theirs.exposed_via);
  return nb::bool_(same);
}

// A field holds any object assigned to it; the declarations give the types
// that the registry stores and that callers are meant to assign.
template <nb::object ConfigRecord::*field>
void add_field(nb::class_<ConfigRecord>& cls, const char* name, const char* getter_sig, const char* setter_sig) {
  cls.def_prop_rw(
      name, [](const ConfigRecord& record) { return record.*field; },
      [](ConfigRecord& record, nb::object value) { record.*field = std::move(value); },
      nb::for_getter(nb::sig(getter_sig)), nb::for_setter(nb::sig(setter_sig)));
}

}  // namespace

nb::object make_record(nb::handle tenant_id, nb::handle connector_id, nb::handle name, bool is_default, nb::object raw,
                       nb::object exposed_via) {
  ConfigRecord record{nb::borrow(tenant_id), nb::borrow(connector_id), nb::borrow(name), is_default, std::move(raw),
                      std::move(exposed_via)};
  return nb::cast(std::move(record));
}

void bind_config_record(nb::module_& module) {
  nb::class_<ConfigRecord> cls(module, "ConfigRecord", nb::type_slots(gc_slots<ConfigRecord>()),
                               nb::is_weak_referenceable(),
                               "One stored configuration of a (tenant, connector) scope.");
  cls.def(
      "__init__",
      [](ConfigRecord* self, nb::str tenant_id, nb::str connector_id, nb::str name, bool is_default, nb::object raw,
         nb::object exposed_via) {
        if (exposed_via.is_none()) exposed_via = new_list();
        new (self) ConfigRecord{std::move(tenant_id), std::move(connector_id), std::move(name), is_default,
                                std::move(raw), std::move(exposed_via)};
      },
      nb::arg("tenant_id"), nb::arg("connector_id"), nb::arg("name"), nb::arg("default"), nb::arg("raw"),
      nb::arg("exposed_via") = nb::none(),
      nb::sig("def __init__(self, tenant_id: str, connector_id: str, name: str, default: bool, "
              "raw: dict[str, typing.Any], exposed_via: list[str] | None = None) -> None"));
  add_field<&ConfigRecord::tenant_id>(cls, "tenant_id", "def tenant_id(self) -> str",
                                      "def tenant_id(self, value: str, /) -> None");
  add_field<&ConfigRecord::connector_id>(cls, "connector_id", "def connector_id(self) -> str",
                                         "def connector_id(self, value: str, /) -> None");
  add_field<&ConfigRecord::name>(cls, "name", "def name(self) -> str", "def name(self, value: str, /) -> None");
  cls.def_prop_rw(
      "default", [](const ConfigRecord& record) { return record.is_default; },
      [](ConfigRecord& record, bool value) {
        record.is_default = value;
        ++default_flag_writes;
      });
  add_field<&ConfigRecord::raw>(cls, "raw", "def raw(self) -> dict[str, typing.Any]",
                                "def raw(self, value: dict[str, typing.Any], /) -> None");
  add_field<&ConfigRecord::exposed_via>(cls, "exposed_via", "def exposed_via(self) -> list[str]",
                                        "def exposed_via(self, value: list[str], /) -> None");
  cls.def("__repr__", &record_repr, nb::sig("def __repr__(self, /) -> str"));
  cls.def("__eq__", &record_eq, nb::sig("def __eq__(self, other: object, /) -> bool"));
  cls.attr("__hash__") = nb::none();
  cls.attr("__match_args__") =
      nb::make_tuple("tenant_id", "connector_id", "name", "default", "raw", "exposed_via");
}

}  // namespace qb::config_registry
