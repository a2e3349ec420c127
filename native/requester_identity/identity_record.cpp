/*
 * Exposes the five-field record to Python as a value type and lets C++ code build one. The Python
 * constructor, unpickling and make_identity fill the fields in one shared order, and none of them
 * checks the types of what it stores. Equality, hash, repr and pickling then read the fields
 * directly, while Python code reads them through getters. bind_requester_identity has to run
 * before make_identity, because nb::cast can only wrap a type that is already registered.
 */
#include "requester_identity/identity_record.hpp"

#include "core/gc.hpp"
#include "core/python.hpp"

namespace qb::requester_identity {

namespace {

// PyObject_RichCompareBool takes an object as equal to itself without calling its __eq__. A
// negative result means a comparison raised, and that error is passed on rather than read as
// "different".
bool equal(nb::handle left, nb::handle right) {
  const int result = PyObject_RichCompareBool(left.ptr(), right.ptr(), Py_EQ);
  if (result < 0) throw nb::python_error();
  return result == 1;
}

nb::object identity_eq(const RequesterIdentity& self, nb::handle other) {
  // NotImplemented lets Python try the other operand and then fall back to identity, so comparing
  // with an unrelated type gives False instead of an error.
  if (!nb::isinstance<RequesterIdentity>(other)) return nb::borrow(Py_NotImplemented);
  const RequesterIdentity& that = nb::cast<const RequesterIdentity&>(other);
  const bool same = equal(self.principal, that.principal) && equal(self.tenant_id, that.tenant_id) &&
                    equal(self.scopes, that.scopes) && equal(self.claims, that.claims) &&
                    equal(self.auth_type, that.auth_type);
  return nb::bool_(same);
}

// Claims are a plain dict and so cannot take part; leaving them out keeps the
// hash consistent with equality, since equal identities agree on the rest.
Py_hash_t identity_hash(const RequesterIdentity& self) {
  // Hashing the tuple hashes each field in it, so an identity built with a list for scopes raises
  // TypeError here, though it can still be compared.
  nb::tuple key = nb::make_tuple(self.principal, self.tenant_id, self.scopes, self.auth_type);
  const Py_hash_t hash = PyObject_Hash(key.ptr());
  if (hash == -1) throw nb::python_error();
  return hash;
}

nb::str identity_repr(const RequesterIdentity& self) {
  return format("RequesterIdentity(principal=%R, tenant_id=%R, scopes=%R, claims=%R, auth_type=%R)",
                self.principal.ptr(), self.tenant_id.ptr(), self.scopes.ptr(), self.claims.ptr(),
                self.auth_type.ptr());
}

nb::tuple identity_state(const RequesterIdentity& self) {
  return nb::make_tuple(self.principal, self.tenant_id, self.scopes, self.claims, self.auth_type);
}

void identity_set_state(RequesterIdentity* self, nb::tuple state) {
  // Checked before the construction below, so that indexes 0 to 4 exist and a state of the wrong
  // length builds nothing. The order must stay that of identity_state.
  if (state.size() != 5) throw nb::value_error("RequesterIdentity state must hold five fields");
  new (self) RequesterIdentity{state[0], state[1], state[2], state[3], state[4]};
}

// The member pointer is a template argument, so the lambda captures nothing. With no setter given,
// assigning to the property raises AttributeError.
template <nb::object RequesterIdentity::*field>
void add_field(nb::class_<RequesterIdentity>& cls, const char* name, const char* signature) {
  cls.def_prop_ro(
      name, [](const RequesterIdentity& identity) { return identity.*field; }, nb::sig(signature));
}

}  // namespace

nb::object make_identity(nb::object principal, nb::object tenant_id, nb::object scopes, nb::object claims,
                         nb::object auth_type) {
  return nb::cast(RequesterIdentity{std::move(principal), std::move(tenant_id), std::move(scopes), std::move(claims),
                                    std::move(auth_type)});
}

void bind_requester_identity(nb::module_& module) {
  nb::class_<RequesterIdentity> cls(module, "RequesterIdentity", nb::type_slots(gc_slots<RequesterIdentity>()),
                                    nb::is_weak_referenceable(),
                                    "Who is calling: frozen, compared and hashed by value.");
  cls.def(
      "__init__",
      [](RequesterIdentity* self, nb::object principal, nb::object tenant_id, nb::object scopes, nb::object claims,
         nb::object auth_type) {
        // nanobind hands over raw storage for the instance, so the record is constructed in place
        // rather than assigned to.
        new (self) RequesterIdentity{std::move(principal), std::move(tenant_id), std::move(scopes), std::move(claims),
                                     std::move(auth_type)};
      },
      // No field is validated, so None is taken wherever any other value is.
      nb::arg("principal").none(), nb::arg("tenant_id").none(), nb::arg("scopes").none(), nb::arg("claims").none(),
      nb::arg("auth_type").none(),
      nb::sig("def __init__(self, principal: str, tenant_id: str | None, scopes: tuple[str, ...], "
              "claims: collections.abc.Mapping[str, typing.Any], auth_type: str) -> None"));
  add_field<&RequesterIdentity::principal>(cls, "principal", "def principal(self) -> str");
  add_field<&RequesterIdentity::tenant_id>(cls, "tenant_id", "def tenant_id(self) -> str | None");
  add_field<&RequesterIdentity::scopes>(cls, "scopes", "def scopes(self) -> tuple[str, ...]");
  add_field<&RequesterIdentity::claims>(cls, "claims",
                                        "def claims(self) -> collections.abc.Mapping[str, typing.Any]");
  add_field<&RequesterIdentity::auth_type>(cls, "auth_type", "def auth_type(self) -> str");
  cls.def("__eq__", &identity_eq, nb::sig("def __eq__(self, other: object, /) -> bool"));
  cls.def("__hash__", &identity_hash, nb::sig("def __hash__(self, /) -> int"));
  cls.def("__repr__", &identity_repr);
  cls.def("__getstate__", &identity_state);
  cls.def("__setstate__", &identity_set_state);
  // Positional patterns follow this order: `case RequesterIdentity(p, t)` binds principal to p and
  // tenant_id to t.
  cls.attr("__match_args__") = nb::make_tuple("principal", "tenant_id", "scopes", "claims", "auth_type");
}

}  // namespace qb::requester_identity
