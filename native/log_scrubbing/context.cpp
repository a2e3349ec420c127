/*
 * Keeps the connector id of the running call in one context variable and derives such an id from a
 * tool name. Loading must first run init_connector_context, which creates the variable and the
 * Python strs that the lookups return. A caller then binds an id, keeps the token and resets with
 * it, while the logging filter reads the bound value and stamps it on records. Tool names are
 * matched in place by code point against the fixed id list, without building substrings.
 */
#include "log_scrubbing/context.hpp"

#include "core/attributes.hpp"
#include "core/python.hpp"
#include "log_scrubbing/names.hpp"

namespace qb::log_scrubbing {

namespace {

struct ConnectorIds {
  // Entry i is the Python str of kKnownConnectorIds[i], so a match found by index returns a ready
  // str.
  std::array<Immortal, kKnownConnectorIds.size()> texts;
  Immortal tuple;
};

ConnectorIds& connector_ids() {
  static ConnectorIds instance;
  return instance;
}

// The code points of a str, compared with ASCII text in place, whatever the
// str's storage width.
class CodePoints {
 public:
  // Only pointers into the str are kept and no reference is taken, so the str must outlive this
  // view.
  explicit CodePoints(nb::handle text)
      : kind_(PyUnicode_KIND(text.ptr())), data_(PyUnicode_DATA(text.ptr())), size_(PyUnicode_GET_LENGTH(text.ptr())) {}

  Py_ssize_t size() const { return size_; }
  Py_UCS4 at(Py_ssize_t i) const { return PyUnicode_READ(kind_, data_, i); }

  bool starts_with(std::string_view ascii) const {
    // Without this length check, at() would read past the end of a short text.
    if (size_ < static_cast<Py_ssize_t>(ascii.size())) return false;
    for (std::size_t i = 0; i < ascii.size(); ++i) {
      if (at(static_cast<Py_ssize_t>(i)) != static_cast<unsigned char>(ascii[i])) return false;
    }
    return true;
  }

  bool equals(std::string_view ascii) const {
    return size_ == static_cast<Py_ssize_t>(ascii.size()) && starts_with(ascii);
  }

  Py_ssize_t find(Py_UCS4 wanted) const {
    for (Py_ssize_t i = 0; i < size_; ++i) {
      if (at(i) == wanted) return i;
    }
    return -1;
  }

 private:
  int kind_;
  const void* data_;
  Py_ssize_t size_;
};

// Expects trimmed text. "QB_run" and "qb.run" match; "qbx_run" fails on its third character and a
// bare "qb" on its length.
bool is_platform_tool(nb::handle raw) {
  // Only ASCII can lower-case to "qb"; other text goes through str.lower to
  // stay exact.
  nb::object folded = PyUnicode_IS_ASCII(raw.ptr()) ? nb::borrow(raw) : nb::object(lower(raw));
  CodePoints name(folded);
  if (name.size() < 3) return false;
  auto lowered = [&](Py_ssize_t i) {
    const Py_UCS4 c = name.at(i);
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  };
  return lowered(0) == 'q' && lowered(1) == 'b' && (name.at(2) == '_' || name.at(2) == '.');
}

}  // namespace

void init_connector_context() {
  ConnectorIds& ids = connector_ids();
  nb::list texts = new_list();
  for (std::size_t i = 0; i < kKnownConnectorIds.size(); ++i) {
    ids.texts[i] = Immortal(nb::str(kKnownConnectorIds[i].data(), kKnownConnectorIds[i].size()));
    texts.append(ids.texts[i].get());
  }
  ids.tuple = Immortal(nb::tuple(texts));

  // The default of None is what lets a read succeed in a context where nothing was ever bound.
  PyObject* variable = PyContextVar_New("qb_log_connector_id", Py_None);
  if (!variable) throw nb::python_error();
  names().connector_id_var = Immortal(nb::steal(variable));
}

nb::handle connector_id_variable() { return names().connector_id_var.get(); }
nb::handle known_connector_ids() { return connector_ids().tuple.get(); }

nb::object set_log_connector_id(std::optional<nb::str> connector_id) {
  nb::object bound = nb::none();
  if (connector_id) {
    nb::str trimmed = strip(*connector_id);
    // Blank text binds None instead of leaving the variable alone, so it hides an id bound further
    // out until the token is reset.
    if (PyUnicode_GET_LENGTH(trimmed.ptr()) > 0) bound = std::move(trimmed);
  }
  PyObject* token = PyContextVar_Set(connector_id_variable().ptr(), bound.ptr());
  if (!token) throw nb::python_error();
  return nb::steal(token);
}

void reset_log_connector_id(nb::handle token) {
  // Python refuses a token that was already used or that comes from another context or variable;
  // that error is passed on.
  if (PyContextVar_Reset(connector_id_variable().ptr(), token.ptr()) < 0) throw nb::python_error();
}

nb::object get_log_connector_id() {
  PyObject* value = nullptr;
  // With no default given here, the variable's own default of None applies, so value is set
  // whenever the call succeeds.
  if (PyContextVar_Get(connector_id_variable().ptr(), nullptr, &value) < 0) throw nb::python_error();
  return nb::steal(value);
}

nb::object connector_id_from_tool_name(std::optional<nb::str> tool_name) {
  if (!tool_name) return nb::none();
  nb::str raw = strip(*tool_name);
  CodePoints name(raw);
  // Platform tools are ruled out before the id table is searched.
  if (name.size() == 0 || is_platform_tool(raw)) return nb::none();

  const ConnectorIds& ids = connector_ids();
  const Py_ssize_t dot = name.find('.');
  if (dot >= 0) {
    for (std::size_t i = 0; i < kKnownConnectorIds.size(); ++i) {
      const std::string_view id = kKnownConnectorIds[i];
      // The whole part before the first dot must equal the id: "slack.post" has its dot at 5, the
      // length of "slack". "slack_eu.post" fails here, then matches below on its underscore.
      if (dot == static_cast<Py_ssize_t>(id.size()) && name.starts_with(id)) return ids.texts[i].object();
    }
  }
  for (std::size_t i = 0; i < kKnownConnectorIds.size(); ++i) {
    const std::string_view id = kKnownConnectorIds[i];
    if (!name.starts_with(id)) continue;
    const auto length = static_cast<Py_ssize_t>(id.size());
    // A prefix counts only at a word end, so "slack_post" gives "slack" and "slackbot" gives None.
    // Reading at(length) stays in range because the text starts with the id and is longer than it.
    // Case matters: "Slack_post" does not match.
    if (name.size() == length || name.at(length) == '_') return ids.texts[i].object();
  }
  return nb::none();
}

bool stamp_connector_id(nb::handle record) {
  const Names& n = names();
  nb::object current = getattr_or(record, n.connector_id.get(), Py_None);
  // An id already on the record wins over the bound one. Both outcomes return true, since false
  // would make logging drop the record.
  if (truthy(current)) return true;
  nb::object bound = get_log_connector_id();
  if (truthy(bound)) record.attr(n.connector_id.get()) = bound;
  return true;
}

}  // namespace qb::log_scrubbing
