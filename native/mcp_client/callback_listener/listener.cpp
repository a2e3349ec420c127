/*
 * Runs a small asyncio server that waits for one browser redirect and hands its parameters to
 * Python. start() binds a socket, stores the binding, creates the future and begins serving;
 * connections go to `_handle`, and wait_for_callback() waits on the future. close_listener() ends
 * the serving and is also what a second start() runs first. All of them share the Listener fields,
 * which can change at each suspension, so the coroutines fetch the listener again after a co_await
 * and use the generation number to tell one start from another.
 */
#include "mcp_client/callback_listener/listener.hpp"

#include <cmath>

#include "core/chaining.hpp"
#include "core/dicts.hpp"
#include "core/method_call.hpp"
#include "core/python.hpp"
#include "mcp_client/callback_listener/connection.hpp"
#include "mcp_client/callback_listener/names.hpp"
#include "mcp_client/callback_listener/records.hpp"
#include "mcp_client/callback_listener/request.hpp"

namespace qb::callback_listener {

// A member initialiser cannot report a failed PySet_New, so its null result is turned into the
// pending Python error here.
Listener::Listener(nb::str host_, nb::str path_) : host(std::move(host_)), path(normalize_path(std::move(path_))) {
  if (!reading.is_valid()) throw nb::python_error();
}

// An instance made by `__new__` without `__init__` has the right type but no constructed Listener
// behind it, hence the inst_ready test. The reference points into `self`, so the caller must keep
// that object alive while using it.
Listener& listener_of(nb::handle self) {
  if (!nb::isinstance<Listener>(self) || !nb::inst_ready(self)) {
    PyErr_Format(PyExc_TypeError, "expected an initialised LoopbackCallbackListener, got %.100s",
                 Py_TYPE(self.ptr())->tp_name);
    throw nb::python_error();
  }
  return *nb::inst_ptr<Listener>(self);
}

namespace {

nb::object or_none(const nb::object& value) { return value.is_valid() ? value : nb::none(); }

// The fields a collection may have cleared on an object that a finaliser
// brought back.
void require_fields(const Listener& listener) {
  if (!listener.host.is_valid() || !listener.path.is_valid() || !listener.reading.is_valid()) {
    PyErr_SetString(PyExc_RuntimeError, "the listener was cleared by the garbage collector");
    throw nb::python_error();
  }
}

nb::object concat(nb::handle left, nb::handle right) {
  PyObject* joined = PyUnicode_Concat(left.ptr(), right.ptr());
  if (!joined) throw nb::python_error();
  return nb::steal(joined);
}

// The path's leading slash, ensured by normalize_path, is what separates it from the port: port
// 50123 and path "/callback" end the URI in ":50123/callback".
nb::object redirect_uri(const Listener& listener, nb::handle port) {
  nb::object uri = concat(nb::str("http://"), listener.host);
  uri = concat(uri, nb::str(":"));
  uri = concat(uri, to_str(port));
  return concat(uri, listener.path);
}

// Closes the socket of a start that failed; the start's own error is the one
// the caller sees.
void close_quietly(nb::handle socket) {
  PyObject* result = PyObject_CallMethodNoArgs(socket.ptr(), names().close.ptr());
  if (result) {
    Py_DECREF(result);
  } else {
    // Reports and clears the close error, so no Python error is left pending when the caller
    // rethrows its own.
    PyErr_WriteUnraisable(socket.ptr());
  }
}

// Handlers still waiting for their request are cancelled: they hold nothing
// that needs an answer, and the server's closing waits for every connection.
void cut_off_readers(Listener& listener) {
  // Set before the tasks are cancelled, so serves() is already false for every connection when
  // cancel() runs.
  listener.cut_off = true;
  if (!listener.reading.is_valid()) return;
  // The loop walks a copy: cancel() is a Python call, and a set that changes during iteration
  // raises an error. The list also keeps the tasks alive once the set is emptied.
  nb::object tasks = nb::steal(PySequence_List(listener.reading.ptr()));
  if (!tasks) throw nb::python_error();
  if (PySet_Clear(listener.reading.ptr()) < 0) throw nb::python_error();
  for (nb::handle task : tasks) call_method(task, names().cancel.get());
}

// Binds `socket` to a port the system picks and stores the binding; the
// connections accepted from now on belong to a new start.
void listen_on(Listener& listener, nb::handle socket) {
  const Names& n = names();
  // SO_REUSEADDR affects bind(), so it has to be set first.
  call_method(socket, n.setsockopt.get(), n.sol_socket.get(), n.so_reuseaddr.get(), nb::int_(1));
  call_method(socket, n.bind.get(), nb::make_tuple(listener.host, 0));
  call_method(socket, n.listen.get(), nb::int_(1));
  // Port 0 in the bind asks the system for a free port; getsockname() returns (host, port) for
  // AF_INET, and item 1 is the port really given.
  nb::object port = call_method(socket, n.getsockname.get())[nb::int_(1)];
  listener.binding = make_redirect_binding(redirect_uri(listener, port), listener.host, port, listener.path);
  // Reached only when binding and record creation succeeded, so a failed start leaves the earlier
  // binding and generation in place. No suspension separates these assignments, and other
  // coroutines on the loop see them together.
  listener.generation += 1;
  listener.cut_off = false;
}

// asyncio.start_server(self._handle, sock=socket, start_serving=False): the
// server is built without serving, so that no suspension lies between its
// creation and our hold on it.
nb::object server_on(nb::handle self, nb::handle socket) {
  const Names& n = names();
  // Looked up as an attribute, so a subclass that overrides `_handle` is respected. The bound
  // method refers back to the listener, which can form a cycle through the `server` field.
  nb::object handler = self.attr(n.handle.get());
  nb::dict keywords = new_dict();
  dict_set(keywords, n.sock, socket);
  dict_set(keywords, n.start_serving, nb::bool_(false));
  // Calling start_server only creates its coroutine; the server is built when start() awaits the
  // result.
  PyObject* starting = PyObject_Call(n.start_server.ptr(), nb::make_tuple(handler).ptr(), keywords.ptr());
  if (!starting) throw nb::python_error();
  return nb::steal(starting);
}

Coroutine start(nb::object self) {
  const Names& n = names();
  const bool serving = listener_of(self).server.is_valid();
  // Raises RuntimeError without a running loop, before the earlier server or a field is touched.
  Traced<> loop = n.get_running_loop.get()();
  // Built for one start: a second one first closes the earlier server.
  if (serving) co_await close_listener(self);

  Listener& listener = listener_of(self);
  require_fields(listener);
  // Every start has its own future. A wait begun under an earlier start stays on the earlier
  // future and is not woken by this one.
  listener.future = call_method(loop, n.create_future.get());
  loop.reset();
  Traced<> socket = n.socket.get()(n.af_inet.get(), n.sock_stream.get());
  Traced<> server;
  try {
    listen_on(listener, socket);
    server = co_await server_on(self, socket);
  } catch (nb::python_error&) {
    // Until start_server has returned, no server owns the socket, so it must be closed here or its
    // port would stay bound.
    close_quietly(socket);
    throw;
  }
  try {
    // Connections are accepted from here on; until now the system could only queue them.
    co_await call_method(server, n.start_serving.get());
  } catch (nb::python_error&) {
    // The server owns the socket by now, and closing the server closes the socket too.
    call_method(server, n.close.get());
    throw;
  }

  Listener& started = listener_of(self);
  // A concurrent start that got here first loses its server to this one.
  if (started.server.is_valid()) call_method(started.server, n.close.get());
  started.server = server;
  const Logger& log = logger();
  // Held locally, because logging can run Python handlers and the result should not depend on what
  // they do to the listener.
  nb::object binding = started.binding;
  if (log.enabled(Level::debug)) {
    nb::dict extra = new_dict();
    dict_set(extra, n.redirect_uri, binding.attr(n.redirect_uri.get()));
    log.log(Level::debug, n.started_message.get(), nb::tuple(), extra);
  }
  co_return binding;
}

// asyncio.wait_for(asyncio.shield(future), seconds). The shield keeps a
// timed-out or cancelled wait from cancelling the future: a later connection
// may still settle it for a later wait.
nb::object shielded_wait(nb::handle future, double seconds) {
  const Names& n = names();
  // With zero or negative seconds this is a poll: a settled future gives its result, an unsettled
  // one raises TimeoutError at once.
  return n.wait_for.get()(n.shield.get()(future), seconds);
}

Coroutine wait_for_callback(nb::object self, double timeout) {
  const Names& n = names();
  Listener& listener = listener_of(self);
  // Closing does not reset the future, so a redirect delivered before close() can still be
  // collected afterwards.
  if (!listener.future.is_valid()) {
    PyErr_SetString(PyExc_RuntimeError, "Listener not started");
    co_return raised;
  }
  // NaN would sit in the event loop's timer heap and disorder it.
  if (std::isnan(timeout)) {
    PyErr_SetString(PyExc_ValueError, "timeout must be a number of seconds, not NaN");
    co_return raised;
  }
  nb::object callback;
  try {
    callback = co_await shielded_wait(listener.future, timeout);
  } catch (nb::python_error& error) {
    // Only the timeout is translated, and it stays attached as the cause. Other errors, such as an
    // exception set on the future, reach the caller unchanged.
    if (!error.matches(PyExc_TimeoutError)) throw;
    raise_while_handling(error, n.flow_aborted.get(), nb::str("Authorization timed out waiting for redirect"),
                         Chain::cause);
  }
  co_return callback;
}

// The binding outlives close(), so having one does not show that the listener is accepting
// connections now.
nb::object binding(const Listener& listener) {
  if (!listener.binding.is_valid()) {
    PyErr_SetString(PyExc_RuntimeError, "Listener not started; call start() first");
    throw nb::python_error();
  }
  return listener.binding;
}

}  // namespace

Coroutine close_listener(nb::object self) {
  const Names& n = names();
  Listener& listener = listener_of(self);
  // Makes a repeated close, or one before the first start, a no-op.
  if (!listener.server.is_valid()) co_return nb::none();
  // Another start may finish while this close is suspended. If closing began at generation 3 and a
  // new start made it 4, the comparison below fails and the new server stays in its field.
  const std::uint64_t generation = listener.generation;
  call_method(listener.server, n.close.get());
  // Comes before the wait, since a handler still reading could otherwise hold up wait_closed()
  // until its deadline.
  cut_off_readers(listener);
  co_await call_method(listener.server, n.wait_closed.get());
  Listener& closed = listener_of(self);
  if (closed.generation == generation) closed.server.reset();
  co_return nb::none();
}

void bind_listener(nb::module_& module) {
  // The garbage collector slots let cycles through the server, the future or the tasks be found
  // and broken.
  nb::class_<Listener> cls(module, "LoopbackCallbackListener", nb::type_slots(gc_slots<Listener>()),
                           nb::is_weak_referenceable(),
                           "Receives one authorization redirect on a loopback port and hands its query to the caller.");
  // The defaults appear twice: nb::arg supplies the value, the signature text only documents it.
  // Change both together, as with the timeout of wait_for_callback.
  cls.def(nb::init<nb::str, nb::str>(), nb::kw_only(), nb::arg("host") = "127.0.0.1", nb::arg("path") = "/callback",
          nb::sig("def __init__(self, *, host: str = '127.0.0.1', path: str = '/callback') -> None"));
  cls.def_prop_ro("binding", &binding, nb::sig("def binding(self) -> LoopbackRedirectBinding"),
                  "Where the listener listens, as the last start bound it.");
  // The underscore properties are read-only views that show an unset field as None, whereas
  // `binding` raises.
  cls.def_prop_ro(
      "_host", [](const Listener& l) { return or_none(l.host); }, nb::sig("def _host(self) -> str"));
  cls.def_prop_ro(
      "_path", [](const Listener& l) { return or_none(l.path); }, nb::sig("def _path(self) -> str"));
  cls.def_prop_ro(
      "_server", [](const Listener& l) { return or_none(l.server); },
      nb::sig("def _server(self) -> asyncio.Server | None"));
  cls.def_prop_ro(
      "_binding", [](const Listener& l) { return or_none(l.binding); },
      nb::sig("def _binding(self) -> LoopbackRedirectBinding | None"));
  cls.def_prop_ro(
      "_callback_future", [](const Listener& l) { return or_none(l.future); },
      nb::sig("def _callback_future(self) -> asyncio.Future[AuthorizationCallback] | None"));

  qb::def_coroutine(cls, "start", &start, "async def start(self) -> LoopbackRedirectBinding: ...", nb::arg("self"),
                    "Bind a free loopback port and start accepting the redirect; returns the binding.");
  qb::def_coroutine(cls, "wait_for_callback", &wait_for_callback,
                    "async def wait_for_callback(self, timeout: float = 300.0) -> AuthorizationCallback: ...",
                    nb::arg("self"), nb::arg("timeout") = 300.0,
                    "The redirect's parameters, once a connection has delivered them; McpOAuthFlowAborted "
                    "when `timeout` seconds pass first.");
  qb::def_coroutine(cls, "close", &close_listener, "async def close(self) -> None: ...", nb::arg("self"),
                    "Stop listening and end the connections still open; later calls return at once.");
  // The Python name must stay equal to names().handle, through which server_on finds the handler.
  qb::def_coroutine(cls, "_handle", &handle_connection,
                    "async def _handle(self, reader: object, writer: object) -> None: ...",
                    nb::arg("self"), nb::arg("reader"), nb::arg("writer"),
                    "Serve one accepted connection.");
}

}  // namespace qb::callback_listener
