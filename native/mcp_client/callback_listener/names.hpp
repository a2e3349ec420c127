// Interned names and cached callables of quorbin_runtime.mcp_client.callback_listener.
#pragma once

#include <nanobind/nanobind.h>

#include "core/logging.hpp"
#include "core/python.hpp"

namespace qb::callback_listener {

struct Names {
  // The MCP client's errors (quorbin_runtime.mcp_client.exceptions).
  Immortal security_error, flow_aborted;
  // asyncio, socket and urllib.parse.
  Immortal get_running_loop, current_task, wait_for, shield, start_server, cancelled_error;
  Immortal socket, af_inet, sock_stream, sol_socket, so_reuseaddr;
  Immortal urlsplit, parse_qs;
  // Attribute and key names.
  Immortal create_future, setsockopt, bind, listen, getsockname, close, start_serving, wait_closed;
  Immortal sock, readline, write, drain, time, done, set_result, set_exception, cancel;
  Immortal upper, path, query, get;
  Immortal code, state, error, error_description, redirect_uri, handle;
  Immortal get_method, default_path;
  // Settings read from the module's namespace at each connection.
  Immortal read_timeout_setting, header_lines_setting, connections_setting;
  Immortal module_dict;
  Immortal started_message, close_failed_message;
};

Names& names();

// The module's logger, "runtime.mcp_client.callback_listener".
const Logger& logger();

// Fills names(); called once when the module loads.
void init_names(nb::module_& module);

}  // namespace qb::callback_listener
