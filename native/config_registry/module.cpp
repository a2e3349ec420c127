// quorbin_runtime.config_registry: tenants' connector configurations.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>

#include "config_registry/document.hpp"
#include "config_registry/names.hpp"
#include "config_registry/record.hpp"
#include "config_registry/registry.hpp"
#include "core/errors.hpp"
#include "core/module_setup.hpp"
#include "core/python.hpp"

namespace nb = nanobind;
using namespace qb::config_registry;

// Order matters here: the shared handles are filled first, then the constants taken from them are
// exported, and last come the types and functions whose bodies read the handles through names().
NB_MODULE(config_registry, m) {
  qb::prepare_module();
  m.doc() = "Every tenant's named connector configurations, with redacted views and factory invalidation.";

  // A reference, not a copy, so the assignments below land in the instance every other caller of
  // names() reads.
  Names& n = names();
  // Created before the other three, which take it as their base: catching ConfigRegistryError in
  // Python catches them too.
  n.registry_error = qb::Immortal(
      qb::new_exception(m, "ConfigRegistryError", PyExc_Exception, "Base of every configuration registry error."));
  n.not_found_error = qb::Immortal(qb::new_exception(m, "ConfigNotFoundError", n.registry_error.get(),
                                                     "The scope or the named configuration is unknown."));
  n.name_conflict_error = qb::Immortal(qb::new_exception(m, "ConfigNameConflictError", n.registry_error.get(),
                                                         "A configuration of that name already exists."));
  n.default_deletion_error = qb::Immortal(qb::new_exception(
      m, "DefaultDeletionError", n.registry_error.get(), "Deleting a scope's default requires new_default."));
  // Interned keys let a dict lookup match by identity before it compares text.
  n.name = qb::interned("name");
  n.default_ = qb::interned("default");
  n.config = qb::interned("config");
  n.auth = qb::interned("auth");
  n.auth_schemes = qb::interned("auth_schemes");
  n.exposed_via = qb::interned("exposed_via");
  n.connector_id = qb::interned("connector_id");
  n.invalidate_configs = qb::interned("invalidate_configs");
  n.mask = qb::Immortal(nb::str("\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022"));
  // Looked up once at import, so replacing copy.deepcopy later does not change this handle.
  n.deepcopy = qb::Immortal(qb::import_attr("copy", "deepcopy"));

  m.attr("DEFAULT_TENANT") = "__default__";
  // Exported as a tuple copy: rebinding the Python attribute leaves the native marker array as it
  // is.
  nb::list markers = qb::new_list();
  for (const char* marker : kSecretFieldMarkers) markers.append(marker);
  m.attr("SECRET_FIELD_MARKERS") = nb::tuple(markers);
  m.attr("_REDACTION_MASK") = n.mask.object();

  // make_record casts to ConfigRecord, so the type must be registered before a registry stores
  // anything.
  bind_config_record(m);
  bind_registry(m);

  // With .none(), None reaches validate_doc instead of failing nanobind's argument conversion with
  // a TypeError.
  m.def("_validate_doc", &validate_doc, nb::arg("doc").none(),
        nb::sig("def _validate_doc(doc: object) -> dict[object, object]"),
        "Check a configuration document; returns it unchanged or raises ConfigRegistryError.");
  m.def("redact", &redact, nb::arg("doc").none(), nb::sig("def redact(doc: object) -> object"),
        "A copy of a JSON-like value with every value under a secret-marked key masked.");
}
