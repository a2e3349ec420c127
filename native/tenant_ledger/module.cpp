// quorbin_runtime.tenant_ledger: connector secret shapes, tenant secrets and
// the tenants file.
#include <nanobind/nanobind.h>

#include "core/errors.hpp"
#include "core/fast_call.hpp"
#include "core/module_setup.hpp"
#include "core/python.hpp"
#include "tenant_ledger/formats.hpp"
#include "tenant_ledger/mirror.hpp"
#include "tenant_ledger/shapes.hpp"
#include "tenant_ledger/state.hpp"
#include "tenant_ledger/tenants_file.hpp"

namespace nb = nanobind;
using namespace qb::tenant_ledger;

namespace {

// The shape gate, called with the connector id before every secret write.
PyObject* fast_require_declared_secret_shape(PyObject* const* args, size_t nargs, PyObject* kwnames) {
  // Only a call with one positional str is handled here. A keyword, another argument count or
  // another type is declined before any work is done, so declining leaves no warning or other
  // trace behind.
  if (nargs != 1 || kwnames || !PyUnicode_Check(args[0])) return qb::kDeclined;
  return qb::fast_guarded([&] {
    require_declared_secret_shape(nb::borrow<nb::str>(args[0]));
    // The caller of a C-level function owns what it returns, so None goes out with a reference of
    // its own.
    return Py_NewRef(Py_None);
  });
}

// Fills the process-wide State that the functions bound below read. It has to run before
// install_builtin_shapes, which takes the two policy names from it. A failed import throws from
// here, which stops the module from loading with half of its state.
void install_state(nb::module_& m) {
  State& s = state();
  // PyModule_GetDict lends its reference, so the borrow adds one for State to hold.
  s.module_dict = qb::Immortal(nb::borrow(PyModule_GetDict(m.ptr())));
  // These two policy objects are also the ones that secret_shape_policy() returns and that the
  // module exports as SECRET_SHAPE_POLICY_WARN and SECRET_SHAPE_POLICY_ENFORCE.
  s.policy_warn = qb::interned("warn");
  s.policy_enforce = qb::interned("enforce");
  s.mirror_name = qb::interned("_nested_secrets_mirror");
  s.empty = qb::interned("");
  s.key_connector_id = qb::interned("connector_id");
  s.key_secret_shape_policy = qb::interned("secret_shape_policy");
  s.key_path = qb::interned("path");
  s.key_tenants = qb::interned("tenants");
  s.key_secrets = qb::interned("secrets");
  s.key_tenant_id = qb::interned("tenant_id");
  s.key_config_name = qb::interned("config_name");
  s.key_name = qb::interned("name");
  s.key_type = qb::interned("type");
  s.key_msg = qb::interned("msg");
  s.key_value = qb::interned("value");
  s.key_tag = qb::interned("tag");

  // What the ledger stands on: loading fails when one of these is missing.
  nb::module_ registry = nb::module_::import_("quorbin_runtime.config_registry");
  // The registry's own classes are re-exported, not wrapped, so an except clause naming this
  // module's ConfigNotFoundError also catches the one imported from config_registry.
  s.config_not_found_error = qb::Immortal(registry.attr("ConfigNotFoundError"));
  m.attr("ConnectorConfigRegistry") = registry.attr("ConnectorConfigRegistry");
  m.attr("ConfigNotFoundError") = s.config_not_found_error.object();
  // The module is held, not a function taken from it, which leaves tenant_scoped_secret_key to be
  // looked up at the time of a call.
  s.secrets_module = qb::Immortal(nb::module_::import_("quorbin_runtime.secrets"));
  s.json_loads = qb::Immortal(qb::import_attr("json", "loads"));
  s.json_decode_error = qb::Immortal(qb::import_attr("json", "JSONDecodeError"));

  // One lock object serves both sides: State keeps it with its bound acquire and release, and
  // Python callers get it as _lock. Being an RLock, it can be taken again by the thread that
  // already holds it, and must then be released as many times as it was acquired.
  nb::object lock = qb::import_attr("threading", "RLock")();
  s.lock = qb::Immortal(lock);
  s.lock_acquire = qb::Immortal(lock.attr("acquire"));
  s.lock_release = qb::Immortal(lock.attr("release"));
  m.attr("_lock") = lock;
  // The mirror starts empty and lives as a module attribute. A load puts another dict here, so
  // code should fetch it through current_mirror() for each use; a dict kept from before a load
  // would no longer be the mirror.
  m.attr("_nested_secrets_mirror") = qb::new_dict();
  m.attr("logger") = logger().get();

  // Deriving from ValueError lets a caller catch the gate's refusal and the missing-key error of
  // validate_required_secrets with one except clause, or tell them apart by naming this type.
  s.shape_not_declared_error = qb::Immortal(qb::new_exception(
      m, "SecretShapeNotDeclaredError", PyExc_ValueError,
      "A secret write or validation named a connector with no declared secret shape under the enforce policy."));
}

}  // namespace

// Runs at import. State comes first because the later steps read it, then the shape tables, the
// validators and the tenants file are installed beside the functions that use them.
NB_MODULE(tenant_ledger, m) {
  qb::prepare_module();
  m.doc() = "Connector secret shapes, the tenant secrets mirror and the tenants file.";
  install_state(m);

  // Secret shapes and the write gate.
  install_builtin_shapes(m);
  // The C++ parameter is a bare handle, which tells a reader of the signature nothing, so the
  // Python signature is spelt out. Such text is only shown and does not check arguments; the
  // function itself has to do that.
  m.def("_log_safe", &log_safe, nb::arg("value"), nb::sig("def _log_safe(value: object) -> str"),
        "The value's text form with carriage returns and line feeds removed.");
  m.def("secret_shape_policy", &secret_shape_policy,
        "The undeclared-connector policy, \"warn\" or \"enforce\", read from QB_SECRET_SHAPE_POLICY now.");
  // The defaults are built once, at import, and shared between calls; empty tuples cannot be
  // changed by one call for the next. None for formats means that no format kinds are declared.
  m.def("declare_secret_shape", &declare_secret_shape, nb::arg("connector_id"), nb::kw_only(),
        nb::arg("required") = nb::tuple(), nb::arg("formats").none() = nb::none(), nb::arg("shared_env") = nb::tuple(),
        nb::sig("def declare_secret_shape(connector_id: str, *, required: collections.abc.Iterable[str] = (), "
                "formats: collections.abc.Mapping[str, str] | None = None, "
                "shared_env: collections.abc.Iterable[tuple[str, str]] = ()) -> None"),
        "Declare (or replace) a connector's secret shape: required keys, format kinds, shared host variables.");
  m.def("require_declared_secret_shape", &require_declared_secret_shape, nb::arg("connector_id"),
        "The shape gate: warns for an undeclared connector and refuses it under the enforce policy.");
  // Both routes end in the same C++ function, so a call with "slack" given by position and one
  // with connector_id="slack" warn or refuse alike.
  qb::add_fast_path(m, "require_declared_secret_shape", &fast_require_declared_secret_shape);
  // This checks presence only: a required key holding badly formed text passes. Formats are the
  // business of validate_secret_formats, so a caller who wants both checks has to make both calls.
  m.def("validate_required_secrets", &validate_required_secrets, nb::arg("connector_id"), nb::arg("logical_secrets"),
        nb::sig("def validate_required_secrets(connector_id: str, "
                "logical_secrets: collections.abc.Mapping[str, object]) -> None"),
        "Raise ValueError naming the connector's required keys that are missing or blank.");
  m.def("undeclared_persisted_connectors", &undeclared_persisted_connectors,
        nb::sig("def undeclared_persisted_connectors() -> list[str]"),
        "Connector ids holding secrets in the mirror with no declared shape, sorted.");
  // Takes no lock itself. Without _lock held by the caller, another thread could change the mirror
  // in the middle of the scan.
  m.def("_undeclared_in_mirror", &undeclared_in_mirror, nb::sig("def _undeclared_in_mirror() -> list[str]"),
        "undeclared_persisted_connectors() for a caller that holds _lock.");

  // Secret format validators.
  m.def("_validate_pem_private_key", &validate_pem_private_key, nb::arg("value"));
  m.def("_validate_jwt_kid", &validate_jwt_kid, nb::arg("value"));
  m.def("_validate_google_sa_json", &validate_google_sa_json, nb::arg("value"));
  m.def("_validate_slack_bot_token", &validate_slack_bot_token, nb::arg("value"));
  m.def("_validate_stripe_secret_key", &validate_stripe_secret_key, nb::arg("value"));
  m.def("_validate_opaque_secret", &validate_opaque_secret, nb::arg("value"));
  m.def("_validate_scopes_space_separated", &validate_scopes_space_separated, nb::arg("value"));
  m.def("_normalize_pem", &normalize_pem, nb::arg("value"),
        "The text with every literal backslash-n turned into a line feed, trimmed.");
  // The built-in shapes were stored without looking up their format kinds, so they could be
  // installed before this. declare_secret_shape does look kinds up, and refuses one that has no
  // validator.
  install_format_validators(m);
  m.def("validate_secret_formats", &validate_secret_formats, nb::arg("connector_id"), nb::arg("logical_secrets"),
        nb::sig("def validate_secret_formats(connector_id: str, "
                "logical_secrets: collections.abc.Mapping[str, object]) -> None"),
        "Raise one ValueError listing every supplied value that fails its key's declared format.");

  // The tenant secrets mirror.
  m.def("upsert_tenant_secrets", &upsert_tenant_secrets, nb::arg("tenant_id"), nb::arg("connector_id"),
        nb::arg("logical_secrets"), nb::kw_only(), nb::arg("config_name"), nb::arg("auto_shared_env") = true,
        nb::arg("require_varying") = true,
        nb::sig("def upsert_tenant_secrets(tenant_id: str, connector_id: str, "
                "logical_secrets: collections.abc.Mapping[str, object], *, config_name: str, "
                "auto_shared_env: bool = True, require_varying: bool = True) -> list[str]"),
        "Merge secrets into one named configuration; returns every stored key of it, sorted.");
  m.def("existing_logical_secrets", &existing_logical_secrets, nb::arg("tenant_id"), nb::arg("connector_id"),
        nb::arg("config_name"),
        nb::sig("def existing_logical_secrets(tenant_id: str, connector_id: str, config_name: str) -> "
                "dict[str, str]"),
        "A new map of the configuration's stored secrets (the name as given, untrimmed).");
  m.def("list_secret_logical_keys", &list_secret_logical_keys, nb::arg("tenant_id"), nb::arg("connector_id"),
        nb::arg("config_name"),
        nb::sig("def list_secret_logical_keys(tenant_id: str, connector_id: str, config_name: str) -> list[str]"),
        "The configuration's stored logical keys, sorted.");
  m.def("clear_config_secrets", &clear_config_secrets, nb::arg("tenant_id"), nb::arg("connector_id"),
        nb::arg("config_name"), "Remove one configuration's secrets from the mirror and the overlay store.");
  m.def("clear_tenant_connector_secrets", &clear_tenant_connector_secrets, nb::arg("tenant_id"),
        nb::arg("connector_id"), "Remove every configuration's secrets of one tenant's connector.");
  // The four levels are tenant id, connector id, configuration name and logical key, as in
  // mirror["acme"]["slack"]["main"]["SLACK_BOT_TOKEN"].
  m.def("_export_secrets_mirror", &export_secrets_mirror,
        nb::sig("def _export_secrets_mirror() -> dict[str, dict[str, dict[str, dict[str, str]]]]"),
        "A copy of the whole mirror sharing no map with it; the caller holds _lock.");

  // The tenants file.
  install_tenants_file(m);
  m.def("tenants_path", &tenants_path, nb::kw_only(), nb::arg("for_write") = false,
        nb::sig("def tenants_path(*, for_write: bool = False) -> pathlib.Path"),
        "Where the tenants file lives: QB_TENANTS_PATH, QB_PLAYGROUND_TENANTS_PATH, else the default path.");
  m.def("save_tenants", &save_tenants, nb::arg("store"),
        nb::sig("def save_tenants(store: quorbin_runtime.config_registry.ConnectorConfigRegistry) -> None"),
        "Rewrite the tenants file whole from the registry and the secrets mirror.");
  m.def("load_tenants", &load_tenants, nb::arg("store"),
        nb::sig("def load_tenants(store: quorbin_runtime.config_registry.ConnectorConfigRegistry) -> None"),
        "Load the tenants file into the registry and replace the secrets mirror and the overlay store.");
  // The argument is what stands under one connector id: {"SLACK_BOT_TOKEN": "text"} has the older
  // form, {"main": {"SLACK_BOT_TOKEN": "text"}} the one with configuration names.
  m.def("_is_legacy_connector_secrets", &is_legacy_connector_secrets, nb::arg("kv"),
        nb::sig("def _is_legacy_connector_secrets(kv: collections.abc.Mapping[object, object]) -> bool"),
        "True for a connector entry that maps keys straight to values, without configuration names.");
}
