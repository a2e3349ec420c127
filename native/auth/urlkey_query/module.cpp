// quorbin_runtime.auth.urlkey_query: the auth provider that sends an API key
// as a query parameter.
#include <nanobind/nanobind.h>

#include "auth/urlkey_query/provider.hpp"
#include "core/module_setup.hpp"
#include "core/python.hpp"

namespace nb = nanobind;

NB_MODULE(urlkey_query, m) {
  qb::prepare_module();
  m.doc() = "UrlkeyQueryAuthProvider: an API key from a secret store, sent as one query parameter.";

  // Set for Python code that looks these names up on the module; bind_provider does not read them
  // and imports its base class itself.
  m.attr("SecretProvider") = qb::import_attr("quorbin_runtime.secrets", "SecretProvider");
  m.attr("AuthProvider") = qb::import_attr("quorbin_runtime.auth.base", "AuthProvider");
  // Keep this name equal to the one given to the Logger in provider.cpp.
  m.attr("logger") = nb::module_::import_("logging").attr("getLogger")("runtime.auth.urlkey_query");

  qb::urlkey_query::bind_provider(m);

  // Restricts a star import to the provider class.
  nb::list exported = qb::new_list();
  exported.append("UrlkeyQueryAuthProvider");
  m.attr("__all__") = exported;
}
