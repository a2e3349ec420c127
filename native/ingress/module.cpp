// quorbin_runtime.ingress: the argument rules shared by the MCP, REST and
// gRPC bindings.
#include <nanobind/nanobind.h>

#include "core/fast_call.hpp"
#include "core/module_setup.hpp"
#include "core/python.hpp"
#include "ingress/arguments.hpp"

namespace nb = nanobind;
using namespace qb::ingress;

namespace {

// The two calls of every tool call, positional, without the general dispatch.
PyObject* fast_normalize(PyObject* const* args, size_t nargs, PyObject* kwnames) {
  // The borrows below take the types on trust, so they must be proved here first. A wrong count,
  // any keyword or a wrong type is declined rather than raised, leaving the general binding to
  // report it. The connector in args[0] goes unchecked because that binding accepts None for it
  // too.
  if (nargs != 3 || kwnames || !PyUnicode_Check(args[1]) || !PyDict_Check(args[2])) return qb::kDeclined;
  return qb::fast_guarded([&] {
    return normalize_mcp_tool_arguments(args[0], nb::borrow<nb::str>(args[1]), nb::borrow<nb::dict>(args[2]))
        .release()
        .ptr();
  });
}

PyObject* fast_enforce(PyObject* const* args, size_t nargs, PyObject* kwnames) {
  // The order is the reverse of the other call: the dict comes first and the action str second.
  // Each check must stay matched to the index borrowed below.
  if (nargs != 2 || kwnames || !PyDict_Check(args[0]) || !PyUnicode_Check(args[1])) return qb::kDeclined;
  return qb::fast_guarded([&] {
    // The release passes the result's reference on to the interpreter, which owns what this
    // function returns.
    return enforce_authoritative_action(nb::borrow<nb::dict>(args[0]), nb::borrow<nb::str>(args[1])).release().ptr();
  });
}

}  // namespace

NB_MODULE(ingress, m) {
  qb::prepare_module();
  m.doc() = "Normalising a tool call's arguments and keeping the invoked tool or route in charge of the action.";

  // The names are filled before any function is defined on the module, so no call can find an
  // empty entry.
  Names& n = names();
  // Loading fails when the package's connector base is missing.
  n.base_connector = qb::Immortal(qb::import_attr("quorbin_runtime", "BaseConnector"));
  n.sdk_action_metas = qb::interned("sdk_action_metas");
  n.mcp_normalize = qb::interned("mcp_normalize");
  n.get = qb::interned("get");
  n.action = qb::interned("action");

  m.def("normalize_mcp_tool_arguments", &normalize_mcp_tool_arguments, nb::arg("connector").none(),
        nb::arg("action"), nb::arg("arguments"),
        nb::sig("def normalize_mcp_tool_arguments(connector: object, action: str, "
                "arguments: dict[str, typing.Any]) -> dict[str, typing.Any]"),
        "A copy of the arguments, rewritten by the action's registered normaliser when it has one.");
  m.def("enforce_authoritative_action", &enforce_authoritative_action, nb::arg("payload"),
        nb::arg("authoritative_action"),
        nb::sig("def enforce_authoritative_action(payload: dict[str, typing.Any], authoritative_action: str) -> None"),
        "Raises ValueError when the payload's 'action' names another action than the invoked tool or route.");
  // The fast paths are attached by name, after the functions of the same names exist on the
  // module.
  qb::add_fast_path(m, "normalize_mcp_tool_arguments", &fast_normalize);
  qb::add_fast_path(m, "enforce_authoritative_action", &fast_enforce);
}
