// Configuration documents: validation at the trust boundary, redaction and
// the exposure list.
#pragma once

#include <nanobind/nanobind.h>

namespace qb::config_registry {
namespace nb = nanobind;

// How deeply containers may nest in a document. Deeper documents (and ones
// that contain themselves) are refused at validation, so redaction and deep
// copies of stored documents always finish.
inline constexpr int kMaxDocumentDepth = 200;

inline constexpr const char* kSecretFieldMarkers[] = {
    "_value", "_secret_value", "password", "token_value", "private_key_value",
};

// What validation read from a document. Checking may run the caller's code
// (a key's __eq__ during a lookup), which may change the document after the
// fact, so writers keep these instead of reading the document again.
struct ValidDocument {
  nb::object name;
  bool is_default = false;
};

// Checks `doc`; raises ConfigRegistryError with the message of the first rule
// that fails.
ValidDocument check_doc(nb::handle doc);

// check_doc, returning `doc` unchanged.
nb::object validate_doc(nb::handle doc);

// A redacted copy of any JSON-like value: every scalar under a key that ends
// in a secret marker (at any depth below it) is replaced by the mask.
nb::object redact(nb::handle value);

// A new list built from the document's "exposed_via" entry; raises TypeError
// for a value that cannot be listed (true, a non-zero number).
nb::list exposure_list(nb::handle doc);

// copy.deepcopy(value).
nb::object deep_copy(nb::handle value);

}  // namespace qb::config_registry
