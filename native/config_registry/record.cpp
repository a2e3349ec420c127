#include "config_registry/record.hpp"

#include "core/gc.hpp"
#include "core/python.hpp"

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

nb::str record_repr(const ConfigRecord& record) {
  const Fields held(record);
  return format("ConfigRecord(tenant_id=%R, connector_id=%R, name=%R, default=%s, raw=%R, exposed_via=%R)",
                held.tenant_id.ptr(), held.connector_id.ptr(), held.name.ptr(), held.is_default ? "True" : "False",
                held.raw.ptr(), held.exposed_via.ptr());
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

template <nb::object ConfigRecord::*field>
void add_field(nb::class_<ConfigRecord>& cls, const char* name) {
  cls.def_prop_rw(
      name, [](const ConfigRecord& record) { return record.*field; },
      [](ConfigRecord& record, nb::object value) { record.*field = std::move(value); });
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
              "raw: dict[object, object], exposed_via: list[object] | None = None) -> None"));
  add_field<&ConfigRecord::tenant_id>(cls, "tenant_id");
  add_field<&ConfigRecord::connector_id>(cls, "connector_id");
  add_field<&ConfigRecord::name>(cls, "name");
  cls.def_prop_rw(
      "default", [](const ConfigRecord& record) { return record.is_default; },
      [](ConfigRecord& record, bool value) {
        record.is_default = value;
        ++default_flag_writes;
      });
  add_field<&ConfigRecord::raw>(cls, "raw");
  add_field<&ConfigRecord::exposed_via>(cls, "exposed_via");
  cls.def("__repr__", &record_repr);
  cls.def("__eq__", &record_eq, nb::sig("def __eq__(self, other: object, /) -> bool"));
  cls.attr("__hash__") = nb::none();
  cls.attr("__match_args__") =
      nb::make_tuple("tenant_id", "connector_id", "name", "default", "raw", "exposed_via");
}

}  // namespace qb::config_registry
