/*
 * Builds two logging.Filter subclasses whose filter methods run in C++ and puts one of each on the
 * root logger. bind_filters must run first, because it stores the classes and logging.getLogger in
 * the shared names that the installation reads. Each logged record then enters through a fast path
 * or the bound method, and both end in the same C++ function. One filter stamps the connector id
 * and the other redacts the record, and both answer true.
 */
#include "log_scrubbing/filters.hpp"

#include "core/fast_call.hpp"
#include "core/python.hpp"
#include "core/python_class.hpp"
#include "log_scrubbing/context.hpp"
#include "log_scrubbing/names.hpp"
#include "log_scrubbing/redaction.hpp"

namespace qb::log_scrubbing {

namespace {

// The first parameter is the Python self, which goes unused: the filter keeps no state of its own.
bool sanitizing_filter(nb::handle, nb::handle record) {
  sanitize_log_record(record);
  return true;
}

bool connector_id_filter(nb::handle, nb::handle record) { return stamp_connector_id(record); }

// filter(self, record), the call every logger makes, without the general
// dispatch; anything else goes to the bound method.
template <bool (*Filter)(nb::handle, nb::handle)>
PyObject* fast_filter(PyObject* const* args, size_t nargs, PyObject* kwnames) {
  // Here nargs counts self, hence two. None is left to the bound method, which judges it by its
  // own argument rules.
  if (nargs != 2 || kwnames || args[1] == Py_None) return kDeclined;
  // The caller owns the returned object, so True or False is handed out with a new reference.
  return fast_guarded([&] { return Py_NewRef(Filter(args[0], args[1]) ? Py_True : Py_False); });
}

bool holds_instance_of(nb::handle filters, nb::handle cls) {
  for (nb::handle filter : nb::borrow<nb::iterable>(filters)) {
    // Instances of a subclass count as present too. The result is negative when the check itself
    // raised, which must not be read as a match.
    const int matches = PyObject_IsInstance(filter.ptr(), cls.ptr());
    if (matches < 0) throw nb::python_error();
    if (matches) return true;
  }
  return false;
}

void add_unless_present(nb::handle root, nb::handle cls) {
  // A snapshot of the list, so adding cannot disturb the scan.
  nb::list filters = nb::list(root.attr("filters"));
  // The class is called without arguments, and only when needed, so a repeated installation adds
  // nothing.
  if (!holds_instance_of(filters, cls)) root.attr("addFilter")(cls());
}

}  // namespace

void bind_filters(nb::module_& module) {
  Names& n = names();
  nb::object filter_base = import_attr("logging", "Filter");
  n.get_logger = Immortal(import_attr("logging", "getLogger"));

  n.connector_id_filter = Immortal(new_python_class(
      module, "ConnectorIdLogFilter", filter_base,
      "Stamps each record that has no truthy connector_id with the connector id bound for the running "
      "task, if any. Never drops a record.",
      {{"filter", method("filter", &connector_id_filter, nb::arg("record"),
                         nb::sig("def filter(self, record: logging.LogRecord) -> bool"),
                         "Stamp the bound connector id on the record; always true.")}}));

  n.sanitizing_filter = Immortal(new_python_class(
      module, "SanitizingLogFilter", filter_base,
      "Redacts values under sensitive keys and suspicious string arguments of each record, in place. "
      "Never drops a record.",
      {{"filter", method("filter", &sanitizing_filter, nb::arg("record"),
                         nb::sig("def filter(self, record: logging.LogRecord) -> bool"),
                         "Sanitise the record in place; always true.")}}));

  // The path is attached to the class built above, under the same method name that was passed to
  // it.
  add_fast_path(n.connector_id_filter.get(), "filter", &fast_filter<&connector_id_filter>);
  add_fast_path(n.sanitizing_filter.get(), "filter", &fast_filter<&sanitizing_filter>);
}

void install_sanitizing_log_filter() {
  const Names& n = names();
  nb::object root = n.get_logger.get()();
  // Filters run in the order they were added, so the id is stamped first and the redaction sees
  // the record with it.
  add_unless_present(root, n.connector_id_filter.get());
  add_unless_present(root, n.sanitizing_filter.get());
}

}  // namespace qb::log_scrubbing
