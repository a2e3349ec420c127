#include "core/secret_bundle.hpp"

#include "core/chaining.hpp"
#include "core/python_class.hpp"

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

nb::object new_bundle_provider(nb::module_& module, const char* name, const char* doc, nb::object init) {
  return new_python_class(
      module, name, secret_base().provider.get(), doc,
      {{"__init__", std::move(init)},
       {"get_secret", method("get_secret", &bundle_secret, nb::arg("key").none(),
                             nb::sig("def get_secret(self, key: str) -> str | None"),
                             "The bundle's value under `key`: a str, or None for a JSON null. Never reaches the "
                             "network.")}});
}

void keep_bundle(nb::handle self, nb::handle bundle) { nb::setattr(self, data_name(), bundle); }

nb::object bundle_secret(nb::handle self, nb::handle key) {
  nb::object data = self.attr(data_name());
  PyObject* value = PyObject_GetItem(data.ptr(), key.ptr());
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
    nb::python_error missing;
    raise_while_handling(missing, secret_base().not_found.get(), key, Chain::context);
  }
  nb::object found = nb::steal(value);
  if (PyUnicode_Check(value) || value == Py_None) return found;
  PyErr_Format(PyExc_TypeError, "secret %R must be a str or None, not %.200s", key.ptr(), Py_TYPE(value)->tp_name);
  throw nb::python_error();
}

}  // namespace qb
