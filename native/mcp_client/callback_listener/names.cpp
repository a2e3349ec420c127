/*
 * Looks up the Python objects the listener needs once, at import, and keeps them in one shared
 * struct. init_names() has to run before other code uses names(), because the struct exists from
 * the first call but its fields are filled only there; the module's setup therefore calls it
 * first.
 */
#include "mcp_client/callback_listener/names.hpp"

namespace qb::callback_listener {

Names& names() {
  static Names instance;
  return instance;
}

const Logger& logger() {
  static Logger instance("runtime.mcp_client.callback_listener");
  return instance;
}

// A failed import or missing attribute throws out of here and makes the import of the module
// itself fail.
void init_names(nb::module_& module) {
  Names& n = names();
  nb::module_ exceptions = nb::module_::import_("quorbin_runtime.mcp_client.exceptions");
  n.security_error = Immortal(exceptions.attr("McpOAuthSecurityError"));
  n.flow_aborted = Immortal(exceptions.attr("McpOAuthFlowAborted"));

  // The callables are captured now, so replacing asyncio.wait_for later, for instance in a test,
  // does not affect the listener.
  nb::module_ asyncio = nb::module_::import_("asyncio");
  n.get_running_loop = Immortal(asyncio.attr("get_running_loop"));
  n.current_task = Immortal(asyncio.attr("current_task"));
  n.wait_for = Immortal(asyncio.attr("wait_for"));
  n.shield = Immortal(asyncio.attr("shield"));
  n.start_server = Immortal(asyncio.attr("start_server"));
  n.cancelled_error = Immortal(asyncio.attr("CancelledError"));

  nb::module_ socket = nb::module_::import_("socket");
  n.socket = Immortal(socket.attr("socket"));
  n.af_inet = Immortal(socket.attr("AF_INET"));
  n.sock_stream = Immortal(socket.attr("SOCK_STREAM"));
  n.sol_socket = Immortal(socket.attr("SOL_SOCKET"));
  n.so_reuseaddr = Immortal(socket.attr("SO_REUSEADDR"));

  n.urlsplit = Immortal(import_attr("urllib.parse", "urlsplit"));
  n.parse_qs = Immortal(import_attr("urllib.parse", "parse_qs"));

  // Interned strings let attribute and dictionary lookups usually match by pointer.
  n.create_future = interned("create_future");
  n.setsockopt = interned("setsockopt");
  n.bind = interned("bind");
  n.listen = interned("listen");
  n.getsockname = interned("getsockname");
  n.close = interned("close");
  n.start_serving = interned("start_serving");
  n.wait_closed = interned("wait_closed");
  n.sock = interned("sock");
  n.readline = interned("readline");
  n.write = interned("write");
  n.drain = interned("drain");
  n.time = interned("time");
  n.done = interned("done");
  n.set_result = interned("set_result");
  n.set_exception = interned("set_exception");
  n.cancel = interned("cancel");
  n.upper = interned("upper");
  n.path = interned("path");
  n.query = interned("query");
  n.get = interned("get");
  n.code = interned("code");
  n.state = interned("state");
  n.error = interned("error");
  n.error_description = interned("error_description");
  // Serves both as the record's attribute name and as the key of the extra field in start()'s log
  // entry.
  n.redirect_uri = interned("redirect_uri");
  n.handle = interned("_handle");
  n.get_method = interned("GET");
  // Returned by normalize_path as it is, so it must itself begin with a slash.
  n.default_path = interned("/callback");
  // These three are only the names of the settings; the module assigns the values after this
  // function has returned.
  n.read_timeout_setting = interned("_READ_TIMEOUT_SECONDS");
  n.header_lines_setting = interned("_MAX_HEADER_LINES");
  n.connections_setting = interned("_MAX_CONNECTIONS");
  // PyModule_GetDict returns a borrowed reference, so nb::borrow takes one of its own.
  n.module_dict = Immortal(nb::borrow(PyModule_GetDict(module.ptr())));
  n.started_message = interned("Loopback callback listener started");
  n.close_failed_message = interned("Callback listener connection close failed: %s");
  // Created now, while loading holds the import lock.
  logger();
}

}  // namespace qb::callback_listener
