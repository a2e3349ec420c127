#include "log_scrubbing/helpers.hpp"

#include <array>

#include "core/dicts.hpp"
#include "core/python.hpp"
#include "log_scrubbing/context.hpp"
#include "log_scrubbing/names.hpp"

namespace qb::log_scrubbing {

namespace {

// The caller's id if truthy, else the bound one if truthy, trimmed; nothing
// when that leaves empty text. A caller's id of blanks only trims to nothing
// and does not fall back to the bound one.
std::optional<nb::str> resolve_connector_id(const std::optional<nb::str>& given) {
  nb::object chosen;
  if (given && PyUnicode_GET_LENGTH(given->ptr()) > 0) {
    chosen = *given;
  } else {
    nb::object bound = get_log_connector_id();
    if (!truthy(bound)) return std::nullopt;
    chosen = std::move(bound);
  }
  nb::str trimmed = strip(chosen);
  if (PyUnicode_GET_LENGTH(trimmed.ptr()) == 0) return std::nullopt;
  return trimmed;
}

}  // namespace

nb::dict fhir_log_extra(nb::handle trace_id, nb::handle mode, std::optional<nb::str> connector_id) {
  const Names& n = names();
  std::optional<nb::str> resolved = resolve_connector_id(connector_id);
  nb::dict extra = new_dict();
  dict_set(extra, n.trace_id, trace_id);
  dict_set(extra, n.mode, mode);
  if (resolved) dict_set(extra, n.connector_id, *resolved);
  return extra;
}

void log_http_status_error(nb::handle log, nb::handle msg, nb::handle exc, nb::handle trace_id,
                           std::optional<nb::str> connector_id) {
  const Names& n = names();
  nb::object response = exc.attr(n.response.get());
  nb::object body = response.attr(n.text.get());
  if (!truthy(body)) body = n.empty.object();

  std::optional<nb::str> resolved = resolve_connector_id(connector_id);
  nb::dict extra = new_dict();
  dict_set(extra, n.trace_id, trace_id);
  if (resolved) dict_set(extra, n.connector_id, *resolved);

  nb::object status = response.attr(n.status_code.get());
  const Py_ssize_t length = PyObject_Length(body.ptr());
  if (length < 0) throw nb::python_error();

  // log.error(template, msg, status, length, extra=extra)
  nb::object body_length = nb::int_(length);
  nb::object kwnames = nb::make_tuple(n.extra.get());
  std::array<PyObject*, 6> call{log.ptr(), n.http_error_template.ptr(), msg.ptr(), status.ptr(), body_length.ptr(),
                                extra.ptr()};
  // self and four positional arguments, then the keyword's value.
  PyObject* result = PyObject_VectorcallMethod(n.error.ptr(), call.data(), 5, kwnames.ptr());
  if (!result) throw nb::python_error();
  Py_DECREF(result);
}

}  // namespace qb::log_scrubbing
