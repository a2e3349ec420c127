// quorbin_runtime.mcp_client.callback_listener: the one-shot loopback endpoint
// that receives the redirect of an authorization-code authorization.
#include <nanobind/nanobind.h>

#include "core/module_setup.hpp"
#include "mcp_client/callback_listener/connection.hpp"
#include "mcp_client/callback_listener/listener.hpp"
#include "mcp_client/callback_listener/names.hpp"
#include "mcp_client/callback_listener/records.hpp"
#include "mcp_client/callback_listener/request.hpp"

namespace nb = nanobind;
using namespace qb::callback_listener;

NB_MODULE(callback_listener, m) {
  qb::prepare_module();
  m.doc() = "The loopback listener that receives the browser redirect of an OAuth authorization-code authorization.";

  init_names(m);
  const Names& n = names();
  m.attr("logger") = logger().get();
  m.attr("McpOAuthSecurityError") = n.security_error.get();
  m.attr("McpOAuthFlowAborted") = n.flow_aborted.get();
  // Bounds of what one connection may hold the listener with: the time to
  // deliver its request line and headers, and the number of header lines.
  m.attr("_READ_TIMEOUT_SECONDS") = 10.0;
  m.attr("_MAX_HEADER_LINES") = 100;
  // How many connections the listener serves at once: each holds a buffer
  // and a descriptor until its deadline, and a browser needs a handful.
  m.attr("_MAX_CONNECTIONS") = 32;
  init_answers(m);

  bind_records(m);
  bind_listener(m);

  m.def("_normalize_path", &normalize_path, nb::arg("path"), nb::sig("def _normalize_path(path: str) -> str"),
        "The callback path: trimmed, '/callback' when blank, with a leading '/'.");
  m.def("_first", &first_value, nb::arg("qs"), nb::arg("key").none(),
        nb::sig("def _first(qs: collections.abc.Mapping[str, list[str]], key: str) -> str | None"),
        "The first value listed under `key`, or None.");

  nb::list exported = qb::new_list();
  for (const char* name : {"AuthorizationCallback", "LoopbackCallbackListener", "LoopbackRedirectBinding"}) {
    exported.append(name);
  }
  m.attr("__all__") = exported;
}
