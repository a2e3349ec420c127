// quorbin_runtime.tenant_focus: the tenant and configuration an MCP session
// works with, under the pin-lock and allowlist guardrails.
#include <nanobind/nanobind.h>

#include "core/module_setup.hpp"
#include "core/python.hpp"
#include "tenant_focus/guardrails.hpp"
#include "tenant_focus/names.hpp"
#include "tenant_focus/overlay.hpp"

namespace nb = nanobind;
using namespace qb::tenant_focus;

namespace {

// collections.abc.Callable[[*arguments], answer]
nb::object callable_alias(nb::list arguments, nb::handle answer) {
  // The list stays a list inside the key: Callable takes its argument types and its answer as two
  // items, so [str] with bool gives Callable[[str], bool].
  nb::object callable = qb::import_attr("collections.abc", "Callable");
  return callable[nb::make_tuple(arguments, answer)];
}

}  // namespace

NB_MODULE(tenant_focus, m) {
  qb::prepare_module();
  m.doc() = "The MCP session's selected tenant and configuration, with the pin-lock and allowlist guardrails.";

  // Names is filled before bind_overlay runs; the overlay's methods read these handles with no
  // check that they were set.
  Names& n = names();
  n.missing_tenant_select_message = qb::Immortal(nb::str(kMissingTenantSelectMessage));
  n.pin_locked_message = qb::Immortal(nb::str(kPinLockedMessage));
  n.default_tenant = qb::Immortal(qb::import_attr("quorbin_runtime.config_registry", "DEFAULT_TENANT"));
  // PyModule_GetDict returns a borrowed reference, so nb::borrow takes one of its own for the
  // handle to keep.
  n.module_dict = qb::Immortal(nb::borrow(PyModule_GetDict(m.ptr())));
  n.resolve_config_name = qb::interned("resolve_config_name");
  n.allowed_tenants_env = qb::interned("QB_MCP_ALLOWED_TENANTS");
  n.comma = qb::interned(",");

  m.attr("MISSING_TENANT_SELECT_MESSAGE") = n.missing_tenant_select_message.object();
  m.attr("PIN_LOCKED_MESSAGE") = n.pin_locked_message.object();
  m.attr("DEFAULT_TENANT") = n.default_tenant.object();
  // effective_config_name finds this function by name in the module dict; without the attribute it
  // raises AttributeError.
  m.attr("resolve_config_name") = qb::import_attr("quorbin_runtime.identity", "resolve_config_name");

  nb::handle str_type = reinterpret_cast<PyObject*>(&PyUnicode_Type);
  nb::handle bool_type = reinterpret_cast<PyObject*>(&PyBool_Type);
  nb::object list_of_str = nb::handle(reinterpret_cast<PyObject*>(&PyList_Type))[str_type];
  nb::list one_text = qb::new_list();
  one_text.append(str_type);
  nb::list two_texts = qb::new_list();
  two_texts.append(str_type);
  two_texts.append(str_type);
  // The signature text of the overlay's constructor and properties refers to this alias and to
  // ConfigCoverage by name.
  m.attr("StoreHasTenant") = callable_alias(one_text, bool_type);
  nb::object coverage_answer =
      nb::handle(reinterpret_cast<PyObject*>(&PyTuple_Type))[nb::make_tuple(list_of_str, list_of_str)];
  // Comes out as Callable[[str, str], tuple[list[str], list[str]]], the (have, missing) answer
  // that select_config unpacks.
  m.attr("ConfigCoverage") = callable_alias(two_texts, coverage_answer);

  m.def("pin_locked_from_env", &pin_locked_from_env,
        "Whether QB_MCP_TENANT_PIN_LOCKED locks tenant switching (1, true, yes or on).");
  m.def("allowed_tenants_from_env", &allowed_tenants_from_env,
        nb::sig("def allowed_tenants_from_env() -> set[str] | None"),
        "The tenant allowlist from QB_MCP_ALLOWED_TENANTS; None when unrestricted.");

  // Must follow both m.def calls and keep these very objects: the overlay recognises its defaults
  // by identity, not equality.
  n.pin_locked_from_env = qb::Immortal(m.attr("pin_locked_from_env"));
  n.allowed_tenants_from_env = qb::Immortal(m.attr("allowed_tenants_from_env"));

  // Comes last because the constructor's defaults are read from the module attributes defined
  // above.
  bind_overlay(m);
}
