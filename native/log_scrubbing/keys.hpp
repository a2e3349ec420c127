// Key names: which keys hide their value, and which record attributes are
// the logging library's own.
//
// Keys are judged by name alone. The common case, an ASCII str, is decided in
// place without building the normalised or lower-cased text; any other text
// goes through the interpreter's own str.lower, so non-ASCII case mappings
// (the Kelvin sign lower-casing to "k", say) come out exactly as in Python.
#pragma once

#include <array>
#include <string_view>

#include <nanobind/nanobind.h>

namespace qb::log_scrubbing {
namespace nb = nanobind;

// Searched for inside the normalised key.
inline constexpr std::array<std::string_view, 9> kSensitiveSubstrings{
    "patient", "ssn", "secret", "password", "email", "phone", "dob", "encounter", "resourceid"};

// Also searched for inside the normalised key: names of credentials, so that
// fields such as authorization, access_token, api_key or credentials never
// reach a log in the clear.
inline constexpr std::array<std::string_view, 4> kCredentialSubstrings{"token", "authorization", "apikey",
                                                                       "credential"};

// Compared with the lower-cased key (nothing removed), exactly.
inline constexpr std::array<std::string_view, 10> kAlwaysRedactKeys{
    "search_params", "query_params", "body",        "params",    "payload",
    "raw_body",      "given_name",   "family_name", "birthdate", "name"};

// The attributes of a standard LogRecord, compared exactly.
inline constexpr std::array<std::string_view, 22> kLogRecordStandardKeys{
    "name",     "msg",      "args",       "levelname", "levelno",  "pathname",        "filename", "module",
    "exc_info", "exc_text", "stack_info", "lineno",    "funcName", "created",         "msecs",    "relativeCreated",
    "thread",   "threadName", "processName", "process", "message", "taskName"};

// Builds the Python-side tables below; called once by the module initialiser.
void init_key_tables();

// The module's frozensets of the arrays above, built by init_key_tables.
nb::handle sensitive_substrings_set();
nb::handle credential_substrings_set();
nb::handle always_redact_keys_set();
nb::handle log_record_standard_keys_set();

// Lower-cased, then every "_", "-" and " " removed.
nb::str normalize_key(nb::handle key);

// True when a value under `key` (a str, subclasses included) is replaced whole.
bool is_sensitive_key(nb::handle key);

// True when `key` names an attribute of a standard LogRecord.
bool is_standard_record_key(nb::handle key);

}  // namespace qb::log_scrubbing
