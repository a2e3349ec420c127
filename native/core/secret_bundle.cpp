/*
 * Makes provider classes whose instances keep a whole bundle in one attribute and answer lookups
 * from it. import_secret_base has to run first: new_bundle_provider takes its base class, and
 * bundle_secret its not-found error, from the shared record which that call fills. The given init
 * stores state through keep_bundle and keep_origin, and the lookup and the repr read it back under
 * the same attribute names.
 */
#include "core/secret_bundle.hpp"

#include <string>
#include <vector>

#include "core/attributes.hpp"
#include "core/chaining.hpp"
#include "core/log_safe_url.hpp"
#include "core/python_class.hpp"
#include "core/repr.hpp"

namespace qb {

namespace {

SecretBase& base_names() {
  static SecretBase instance;
  return instance;
}

nb::handle data_name() {
  // Filled under the GIL, without a C++ static guard (see python.cpp).
  static Immortal name;
  if (!name) name = interned("_data");
  return name.get();
}

}  // namespace

const SecretBase& secret_base() { return base_names(); }

void import_secret_base(nb::module_& module) {
  nb::module_ base = nb::module_::import_("quorbin_runtime.secrets.base");
  SecretBase& names = base_names();
  names.provider = Immortal(base.attr("SecretProvider"));
  names.not_found = Immortal(base.attr("SecretNotFoundError"));
  names.provider_error = Immortal(base.attr("SecretProviderError"));
  module.attr("SecretProvider") = names.provider.get();
  module.attr("SecretNotFoundError") = names.not_found.get();
  module.attr("SecretProviderError") = names.provider_error.get();
}

namespace {

std::string origin_attribute(const char* name) { return std::string("_") + name; }

struct ShownOrigin {
  const char* label;
  Immortal attribute;
  bool url;
};

// The origins and the number of keys held; never a value of the bundle.
nb::str bundle_repr(nb::handle self, const std::vector<ShownOrigin>& origins) {
  ReprGuard guard(self);
  if (guard.recursive()) return recursive_repr(self);
  std::vector<ReprEntry> entries;
  for (const ShownOrigin& origin : origins) {
    nb::object value = getattr_or(self, origin.attribute.get(), Py_None);
    if (origin.url && !value.is_none()) value = log_safe_url(value);
    entries.push_back({origin.label, std::move(value)});
  }
  nb::object bundle = getattr_or(self, data_name(), Py_None);
  // A dict, subclasses included, shows its size alone: three entries give keys=3. Anything else
  // shows its type, so a list gives bundle=list.
  if (PyDict_Check(bundle.ptr())) {
    entries.push_back({"keys", nb::int_(PyDict_GET_SIZE(bundle.ptr()))});
  } else {
    // A secret whose JSON text is no object: say what it is, not what it holds.
    entries.push_back({"bundle", class_name_or_none(bundle), true});
  }
  return entries_repr(self, entries);
}

}  // namespace

nb::object new_bundle_provider(nb::module_& module, const char* name, const char* doc, nb::object init,
                               std::initializer_list<BundleOrigin> origins) {
  std::vector<ShownOrigin> shown;
  for (const BundleOrigin& origin : origins) {
    // The label keeps the caller's char pointer, not a copy, and the repr lambda holds it as long
    // as the class lives, so origin.name must last that long, as a string literal does.
    shown.push_back({origin.name, interned(origin_attribute(origin.name).c_str()), origin.url});
  }
  return new_python_class(
      module, name, secret_base().provider.get(), doc,
      {{"__init__", std::move(init)},
       {"__repr__", method(
                        "__repr__", [shown](nb::handle self) { return bundle_repr(self, shown); },
                        nb::sig("def __repr__(self, /) -> str"))},
       {"get_secret", method("get_secret", &bundle_secret, nb::arg("key").none(),
                             nb::sig("def get_secret(self, key: str) -> str | None"),
                             "The bundle's value under `key`: a str, or None for a JSON null. Never reaches the "
                             "network.")}});
}

void keep_bundle(nb::handle self, nb::handle bundle) { nb::setattr(self, data_name(), bundle); }

void keep_origin(nb::handle self, const char* name, nb::handle value) {
  nb::setattr(self, origin_attribute(name).c_str(), value);
}

nb::object bundle_secret(nb::handle self, nb::handle key) {
  nb::object data = self.attr(data_name());
  PyObject* value = PyObject_GetItem(data.ptr(), key.ptr());
  if (!value) {
    // Just a KeyError means an absent key. Other failures, such as the TypeError for an unhashable
    // key, go on to the caller unchanged.
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
    // Constructing the python_error takes the KeyError out of the interpreter's pending state, and
    // `missing` then holds it for use as the context.
    nb::python_error missing;
    raise_while_handling(missing, secret_base().not_found.get(), key, Chain::context);
  }
  // Taking ownership here releases the reference on the TypeError path too, and keeps the value's
  // type name valid while the key's repr runs.
  nb::object found = nb::steal(value);
  if (PyUnicode_Check(value) || value == Py_None) return found;
  PyErr_Format(PyExc_TypeError, "secret %R must be a str or None, not %.200s", key.ptr(), Py_TYPE(value)->tp_name);
  throw nb::python_error();
}

}  // namespace qb
