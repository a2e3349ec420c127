// quorbin_runtime.log_scrubbing: redaction of log records, the connector id
// of the running task, and logging helpers for connectors.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>

#include "core/module_setup.hpp"
#include "core/python.hpp"
#include "log_scrubbing/context.hpp"
#include "log_scrubbing/filters.hpp"
#include "log_scrubbing/helpers.hpp"
#include "log_scrubbing/keys.hpp"
#include "log_scrubbing/names.hpp"
#include "log_scrubbing/redaction.hpp"

namespace nb = nanobind;
using namespace qb::log_scrubbing;

namespace {

// Fills only the fixed strs. The context variable, the two filter classes and getLogger are added
// to the same Names later, by init_connector_context and bind_filters.
void init_names() {
  Names& n = names();
  n.redacted = qb::Immortal(nb::str("***REDACTED***"));
  n.phi_marker = qb::Immortal(nb::str("phi_marker"));
  // Names used for attribute lookup or as dict keys are interned, so such lookups can usually
  // succeed on the pointer alone; the marker and template texts are plain strs.
  n.args = qb::interned("args");
  n.dict = qb::interned("__dict__");
  n.items = qb::interned("items");
  n.connector_id = qb::interned("connector_id");
  n.trace_id = qb::interned("trace_id");
  n.mode = qb::interned("mode");
  n.response = qb::interned("response");
  n.text = qb::interned("text");
  n.status_code = qb::interned("status_code");
  n.error = qb::interned("error");
  n.extra = qb::interned("extra");
  // The three places take the message, the status and the body length, in the order
  // log_http_status_error passes them. Changing the places here means changing that call's
  // argument array and its count.
  n.http_error_template = qb::Immortal(nb::str("%s | status=%s | body_length=%s"));
  // Stands in for a missing or otherwise falsy response body, so that its length is logged as 0.
  n.empty = qb::Immortal(nb::str(""));
}

}  // namespace

NB_MODULE(log_scrubbing, m) {
  qb::prepare_module();
  m.doc() =
      "Key-aware redaction of log records, the task-local connector id stamped onto them, and logging "
      "helpers for connectors.";

  // These three must come before the attributes below, which hand out the objects they create. An
  // exception from any of them makes the import fail.
  init_names();
  init_key_tables();
  init_connector_context();

  m.attr("REDACTED") = names().redacted.object();
  m.attr("_SENSITIVE_SUBSTRINGS") = sensitive_substrings_set();
  m.attr("_CREDENTIAL_SUBSTRINGS") = credential_substrings_set();
  m.attr("_ALWAYS_REDACT_KEYS") = always_redact_keys_set();
  m.attr("_LOG_RECORD_STANDARD_KEYS") = log_record_standard_keys_set();
  // A tuple in the order of the C++ array, longest id first, so Python code that scans it for
  // prefixes meets longer ids first.
  m.attr("_KNOWN_CONNECTOR_IDS") = known_connector_ids();
  // The very variable that the C++ setters and getters use, so a value set through it from Python
  // is also seen by the filter.
  m.attr("_log_connector_id_ctx") = connector_id_variable();

  // Redaction.
  m.def("_normalize_key", [](nb::str key) { return normalize_key(key); }, nb::arg("key"), nb::sig("def _normalize_key(key: str) -> str"),
        "The key lower-cased, with every '_', '-' and ' ' removed.");
  // Taking nb::str makes the binding reject anything but a str. That is needed because the key
  // functions read the str's internal layout without checking its type.
  m.def("is_sensitive_key", [](nb::str key) { return is_sensitive_key(key); }, nb::arg("key"), nb::sig("def is_sensitive_key(key: str) -> bool"),
        "True when a value logged under this key is replaced whole by REDACTED.");
  // None is allowed as a value but not as a key, since the key's text decides the outcome.
  m.def("sanitize_value", [](nb::str key, nb::handle value) { return sanitize_value(key, value); }, nb::arg("key"), nb::arg("value").none(),
        nb::sig("def sanitize_value(key: str, value: object) -> object"),
        "REDACTED under a sensitive key; else dicts, lists and tuples rebuilt with their entries sanitised, "
        "and any other value itself.");
  m.def("sanitize_mapping", &sanitize_mapping, nb::arg("mapping"),
        nb::sig("def sanitize_mapping(mapping: dict[typing.Any, typing.Any]) -> dict[typing.Any, typing.Any]"),
        "A new plain dict with each value sanitised under its key's text.");
  m.def("_redact_sensitive_string_arg", [](nb::str value) { return redact_sensitive_string_arg(value); }, nb::arg("value"),
        nb::sig("def _redact_sensitive_string_arg(value: str) -> str"),
        "REDACTED for text longer than 100 characters or holding the marker word, else the text itself.");
  m.def("sanitize_log_record", &sanitize_log_record, nb::arg("record"),
        nb::sig("def sanitize_log_record(record: logging.LogRecord) -> None"),
        "Redact the record's arguments and its non-standard attributes in place.");

  // Connector-id context.
  m.def("set_log_connector_id", &set_log_connector_id, nb::arg("connector_id").none(),
        nb::sig("def set_log_connector_id(connector_id: str | None) -> contextvars.Token[str | None]"),
        "Bind the trimmed connector id (nothing for blank text) for the running context; returns the reset "
        "token.");
  // A token works once, and only in the context that made it, so each set needs its own reset,
  // usually in a finally block.
  m.def("reset_log_connector_id", &reset_log_connector_id, nb::arg("token"),
        nb::sig("def reset_log_connector_id(token: contextvars.Token[str | None]) -> None"),
        "Restore the value bound before the set_log_connector_id call that returned this token.");
  // Gives None both when nothing was bound and when blank text was.
  m.def("get_log_connector_id", &get_log_connector_id, nb::sig("def get_log_connector_id() -> str | None"),
        "The connector id bound for the running context, or None.");
  // "stripe_refund" and "stripe.refund" give "stripe"; "qb_status", "stripes" and None give None.
  m.def("connector_id_from_tool_name", &connector_id_from_tool_name, nb::arg("tool_name").none(),
        nb::sig("def connector_id_from_tool_name(tool_name: str | None) -> str | None"),
        "The built-in connector id that an MCP tool name belongs to, or None.");

  // Has to run before the installer can be called, because it stores the classes and getLogger
  // that the installer reads. It also needs the interned names from init_names, which the filters
  // use on each record.
  bind_filters(m);
  // Calling it again leaves the root logger unchanged, as each class is first looked for among the
  // filters present.
  m.def("install_sanitizing_log_filter", &install_sanitizing_log_filter,
        "Attach ConnectorIdLogFilter and then SanitizingLogFilter to the root logger, each once.");

  // Logging helpers.
  m.def("fhir_log_extra", &fhir_log_extra, nb::arg("trace_id").none(), nb::kw_only(), nb::arg("mode").none(),
        nb::arg("connector_id").none() = nb::none(),
        nb::sig("def fhir_log_extra(trace_id: str, *, mode: str, connector_id: str | None = None) -> dict[str, str]"),
        "The extra fields of a FHIR connector's record: trace_id, mode and the resolved connector_id.");
  // Leaving out connector_id, or passing None or "", falls back to the id bound for the running
  // context. Text of blanks only does not fall back, and the record then carries no connector_id.
  // The exception must have a response with text and status_code, as these are read without a
  // default.
  m.def("log_http_status_error", &log_http_status_error, nb::arg("log"), nb::arg("msg").none(),
        nb::arg("exc"), nb::kw_only(), nb::arg("trace_id").none(), nb::arg("connector_id").none() = nb::none(),
        nb::sig("def log_http_status_error(log: logging.Logger, msg: str, exc: httpx.HTTPStatusError, *, "
                "trace_id: str, connector_id: str | None = None) -> None"),
        "Log an HTTP failure at error level by its status code and body length, never the body.");
}
