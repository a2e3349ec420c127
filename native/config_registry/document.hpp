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

// Checks `doc` and returns it unchanged; raises ConfigRegistryError with the
// message of the first rule that fails.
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
