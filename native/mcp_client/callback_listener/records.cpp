/*
 * Builds two immutable Python classes of four fields each from compile-time tables. A Layout table
 * gives the names, type checks and annotations, and its order is the index order of `values`, the
 * constructor arguments, the pickled state and the match arguments. Records made from Python, from
 * C++ or from a pickle all pass through construct(), which checks the fields before a record
 * exists.
 */
#include "mcp_client/callback_listener/records.hpp"

#include <string>

#include "core/gc.hpp"
#include "core/python.hpp"
#include "core/repr.hpp"

namespace qb::callback_listener {

namespace {

using FieldNames = std::array<const char*, RecordFields::kSize>;

enum class Kind { text, optional_text, integer };

// `kind` decides what check_field accepts, while `annotation` is only signature text. Nothing ties
// them together, so they must be changed as a pair.
struct FieldSpec {
  const char* name;
  Kind kind;
  const char* annotation;
  // A credential: its repr says only whether a value is there.
  bool secret = false;
};

// Declared without a body, so using a record type that has no table fails to compile.
template <typename Record>
struct Layout;

template <>
struct Layout<AuthorizationCallback> {
  static constexpr const char* name = "AuthorizationCallback";
  // The order must match the parameters of make_authorization_callback, which passes its values by
  // position.
  static constexpr std::array<FieldSpec, 4> fields{{
      {"code", Kind::optional_text, "str | None", true},
      {"state", Kind::optional_text, "str | None"},
      {"error", Kind::optional_text, "str | None"},
      {"error_description", Kind::optional_text, "str | None"},
  }};
};

template <>
struct Layout<LoopbackRedirectBinding> {
  static constexpr const char* name = "LoopbackRedirectBinding";
  static constexpr std::array<FieldSpec, 4> fields{{
      {"redirect_uri", Kind::text, "str"},
      {"host", Kind::text, "str"},
      {"port", Kind::integer, "int"},
      {"path", Kind::text, "str"},
  }};
};

// Subclasses pass too, so True is accepted where an int is expected. A port given as "8080" raises
// "LoopbackRedirectBinding.port must be int, not str".
void check_field(const char* record, const FieldSpec& field, nb::handle value) {
  bool valid = false;
  const char* expected = "";
  switch (field.kind) {
    case Kind::text: valid = PyUnicode_Check(value.ptr()); expected = "str"; break;
    case Kind::optional_text: valid = value.is_none() || PyUnicode_Check(value.ptr()); expected = "str or None"; break;
    case Kind::integer: valid = PyLong_Check(value.ptr()); expected = "int"; break;
  }
  if (!valid) {
    PyErr_Format(PyExc_TypeError, "%s.%s must be %s, not %.100s", record, field.name, expected,
                 Py_TYPE(value.ptr())->tp_name);
    throw nb::python_error();
  }
}

template <typename Record>
void construct(Record* self, std::array<nb::object, 4> values) {
  // Every value is checked before the placement new, so a wrong type throws while the instance is
  // still unconstructed.
  for (size_t i = 0; i < values.size(); ++i) check_field(Layout<Record>::name, Layout<Record>::fields[i], values[i]);
  new (self) Record{{std::move(values)}};
}

// Calls the Python class rather than the C++ constructor, so the result is an ordinary instance
// that has passed the `__init__` checks.
template <typename Record>
nb::object make(nb::handle a, nb::handle b, nb::handle c, nb::handle d) {
  return nb::type<Record>()(a, b, c, d);
}

bool equal(nb::handle left, nb::handle right) {
  // Identical objects count as equal without calling `__eq__`; a negative result means that the
  // comparison raised.
  const int result = PyObject_RichCompareBool(left.ptr(), right.ptr(), Py_EQ);
  if (result < 0) throw nb::python_error();
  return result == 1;
}

template <typename Record>
nb::object record_eq(const Record& self, nb::handle other) {
  // NotImplemented lets Python try the other operand's comparison before it settles on unequal,
  // which is why this returns an object and not a bool. The inst_ready test keeps the cast below
  // from reading an unconstructed record.
  if (!nb::isinstance<Record>(other) || !nb::inst_ready(other)) return nb::borrow(Py_NotImplemented);
  // Both sides' fields are owned for the comparison: a field's __eq__ may
  // drop the last outside reference to either record.
  std::array<nb::object, 4> mine = self.values, theirs = nb::cast<const Record&>(other).values;
  for (size_t i = 0; i < mine.size(); ++i) {
    if (!equal(mine[i], theirs[i])) return nb::bool_(false);
  }
  return nb::bool_(true);
}

// Hashes the fields as a tuple, so records that compare equal hash equal as long as their fields
// do. Python reserves -1 for a failed hash, so it needs no separate error flag.
template <typename Record>
Py_hash_t record_hash(const Record& self) {
  nb::tuple key = nb::make_tuple(self.values[0], self.values[1], self.values[2], self.values[3]);
  const Py_hash_t hash = PyObject_Hash(key.ptr());
  if (hash == -1) throw nb::python_error();
  return hash;
}

// An authorization code is a credential until it is exchanged, so a
// callback that reaches a log line or a traceback shows only that it holds one.
nb::object shown_value(const FieldSpec& field, nb::handle value) {
  if (field.secret && value.is_valid() && !value.is_none()) return nb::str("<hidden>");
  return quoted(value);
}

template <typename Record>
nb::str record_repr(const Record& self) {
  nb::object instance = instance_of(self);
  // A field may be a str subclass whose repr leads back to this record; the guard then returns the
  // short recursive form instead of recursing without end.
  ReprGuard guard(instance);
  if (guard.recursive()) return recursive_repr(instance);
  const auto& fields = Layout<Record>::fields;
  // Copied so that the fields stay alive while their own repr code runs.
  std::array<nb::object, 4> values = self.values;
  std::array<nb::object, 4> shown;
  for (size_t i = 0; i < values.size(); ++i) shown[i] = shown_value(fields[i], values[i]);
  return format("%s(%s=%U, %s=%U, %s=%U, %s=%U)", Layout<Record>::name, fields[0].name, shown[0].ptr(),
                fields[1].name, shown[1].ptr(), fields[2].name, shown[2].ptr(), fields[3].name, shown[3].ptr());
}

// Gives pickle and copy the values in table order, the form record_set_state expects back.
template <typename Record>
nb::tuple record_state(const Record& self) {
  return nb::make_tuple(self.values[0], self.values[1], self.values[2], self.values[3]);
}

// Receives an instance that has been allocated but not constructed, so it builds the record in
// place and applies the same type checks as `__init__`. The size is tested first because four
// items are read by index.
template <typename Record>
void record_set_state(Record* self, nb::tuple state) {
  if (state.size() != 4) {
    PyErr_Format(PyExc_ValueError, "%s state must hold four fields", Layout<Record>::name);
    throw nb::python_error();
  }
  construct(self, {state[0], state[1], state[2], state[3]});
}

// Index is a template argument, so the getter needs no captures. For the binding, index 2 yields
// "def port(self) -> int".
template <typename Record, size_t Index>
void add_field(nb::class_<Record>& cls) {
  constexpr const FieldSpec& field = Layout<Record>::fields[Index];
  const std::string signature = std::string("def ") + field.name + "(self) -> " + field.annotation;
  cls.def_prop_ro(
      field.name, [](const Record& record) { return record.values[Index]; }, nb::sig(signature.c_str()));
}

template <typename Record>
nb::class_<Record> bind_record(nb::module_& module, const char* doc) {
  const auto& fields = Layout<Record>::fields;
  nb::class_<Record> cls(module, Layout<Record>::name, nb::type_slots(gc_slots<Record>()), nb::is_weak_referenceable(),
                         doc);
  std::string init = "def __init__(self";
  // For the binding this produces "def __init__(self, redirect_uri: str, host: str, port: int,
  // path: str) -> None".
  for (const FieldSpec& field : fields) init += std::string(", ") + field.name + ": " + field.annotation;
  init += ") -> None";
  // Every argument admits None at the binding layer, so a None in a required field reaches
  // check_field and gets the error that names the field.
  cls.def(
      "__init__",
      [](Record* self, nb::object a, nb::object b, nb::object c, nb::object d) {
        construct(self, {std::move(a), std::move(b), std::move(c), std::move(d)});
      },
      nb::arg(fields[0].name).none(), nb::arg(fields[1].name).none(), nb::arg(fields[2].name).none(),
      nb::arg(fields[3].name).none(), nb::sig(init.c_str()));
  add_field<Record, 0>(cls);
  add_field<Record, 1>(cls);
  add_field<Record, 2>(cls);
  add_field<Record, 3>(cls);
  cls.def("__eq__", &record_eq<Record>, nb::sig("def __eq__(self, other: object, /) -> bool"));
  cls.def("__hash__", &record_hash<Record>, nb::sig("def __hash__(self, /) -> int"));
  cls.def("__repr__", &record_repr<Record>);
  cls.def("__getstate__", &record_state<Record>);
  cls.def("__setstate__", &record_set_state<Record>);
  // Lets a `case` pattern match the fields by position, in table order.
  cls.attr("__match_args__") = nb::make_tuple(fields[0].name, fields[1].name, fields[2].name, fields[3].name);
  return cls;
}

}  // namespace

nb::object make_authorization_callback(nb::object code, nb::object state, nb::object error,
                                       nb::object error_description) {
  return make<AuthorizationCallback>(code, state, error, error_description);
}

// Three of the four fields are strings, so swapping two of them here would pass the type checks
// unnoticed.
nb::object make_redirect_binding(nb::object redirect_uri, nb::object host, nb::object port, nb::object path) {
  return make<LoopbackRedirectBinding>(redirect_uri, host, port, path);
}

// Must run before the first make_ call, which looks up the Python class registered here.
void bind_records(nb::module_& module) {
  bind_record<AuthorizationCallback>(module, "The query parameters of the authorization redirect: frozen, compared by value.");
  bind_record<LoopbackRedirectBinding>(module, "Where the listener listens and the redirect URI that reaches it: frozen.");
}

}  // namespace qb::callback_listener
