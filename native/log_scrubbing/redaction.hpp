// Redaction of log records: values under sensitive keys become REDACTED,
// containers are rebuilt around them, and the message's text arguments are
// judged by their length and the marker word.
//
// A walk never changes what the caller logged: every dict, list and tuple it
// passes through is rebuilt as a new plain container. It cuts a container
// nested deeper than kMaxDepth, or one that holds itself, and writes REDACTED
// in its place, so no value can make it run without end; a container met
// more than once in one walk is rebuilt once and its copy shared.
#pragma once

#include <nanobind/nanobind.h>

namespace qb::log_scrubbing {
namespace nb = nanobind;

// How many containers may nest, the outermost counting as the first; one
// nested deeper is cut.
inline constexpr int kMaxDepth = 100;

// Longer message arguments are replaced whole.
inline constexpr Py_ssize_t kMaxArgumentLength = 100;

nb::object sanitize_value(nb::handle key, nb::handle value);
nb::dict sanitize_mapping(nb::handle mapping);
nb::object redact_sensitive_string_arg(nb::handle text);
void sanitize_log_record(nb::handle record);

}  // namespace qb::log_scrubbing
