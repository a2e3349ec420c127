#include "mcp_client/callback_listener/connection.hpp"

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "core/dicts.hpp"
#include "core/method_call.hpp"
#include "core/python.hpp"
#include "mcp_client/callback_listener/listener.hpp"
#include "mcp_client/callback_listener/names.hpp"
#include "mcp_client/callback_listener/records.hpp"
#include "mcp_client/callback_listener/request.hpp"

namespace qb::callback_listener {

namespace {

struct Answers {
  Immortal not_allowed, not_found, ok, content_type;
  Immortal success_page, success_length, error_page, error_length;
};

Answers& answers() {
  static Answers instance;
  return instance;
}

Immortal bytes(std::string_view text) {
  PyObject* value = PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (!value) throw nb::python_error();
  return Immortal(nb::steal(value));
}

Immortal length_line(std::string_view page) {
  return bytes("Content-Length: " + std::to_string(page.size()) + "\r\n\r\n");
}

// The connection's deadline and header-line cap are read from the module's
// namespace at each connection, so that a deployment (or a test) may change them.
nb::object setting(const Immortal& name) { return module_global(names().module_dict.get(), name); }

double seconds_setting(const Immortal& name) {
  const double seconds = PyFloat_AsDouble(setting(name).ptr());
  if (seconds == -1.0 && PyErr_Occurred()) throw nb::python_error();
  // NaN would sit in the event loop's timer heap and disorder it.
  if (std::isnan(seconds)) {
    PyErr_Format(PyExc_ValueError, "%U must be a number of seconds, not NaN", name.ptr());
    throw nb::python_error();
  }
  return seconds;
}

Py_ssize_t count_setting(const Immortal& name) {
  const Py_ssize_t count = PyNumber_AsSsize_t(setting(name).ptr(), PyExc_OverflowError);
  if (count == -1 && PyErr_Occurred()) throw nb::python_error();
  return count;
}

double loop_time() {
  const Names& n = names();
  nb::object now = call_method(n.get_running_loop.get()(), n.time.get());
  const double seconds = PyFloat_AsDouble(now.ptr());
  if (seconds == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return seconds;
}

bool is_bytes_line(nb::handle line, std::string_view text) {
  if (!PyBytes_Check(line.ptr())) {
    PyErr_Format(PyExc_TypeError, "readline() returned %.100s, not bytes", Py_TYPE(line.ptr())->tp_name);
    throw nb::python_error();
  }
  return static_cast<size_t>(PyBytes_GET_SIZE(line.ptr())) == text.size() &&
         std::memcmp(PyBytes_AS_STRING(line.ptr()), text.data(), text.size()) == 0;
}

bool ends_header_block(nb::handle line) {
  return is_bytes_line(line, "\r\n") || is_bytes_line(line, "\n") || is_bytes_line(line, "");
}

// asyncio.wait_for(reader.readline(), seconds), built here so that nothing
// made on the way waits in the awaiting frame.
nb::object timed_readline(nb::handle reader, double seconds) {
  const Names& n = names();
  return n.wait_for.get()(call_method(reader, n.readline.get()), seconds);
}

// One line, or None when the connection's deadline passes first.
Coroutine read_line(nb::object reader, double deadline) {
  const double remaining = deadline - loop_time();
  if (remaining <= 0) co_return nb::none();
  nb::object line;
  bool expired = false;
  try {
    line = co_await timed_readline(reader, remaining);
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_TimeoutError)) throw;
    expired = true;
  }
  if (expired) co_return nb::none();
  co_return line;
}

// (method, target) of a request line, or None for an empty read, a line that
// the end of the stream cut off before its line feed (a truncated code or
// path would decide the authorization), or a line of fewer than two fields.
nb::object request_line(nb::handle line) {
  if (is_bytes_line(line, "")) return nb::none();
  if (PyBytes_AS_STRING(line.ptr())[PyBytes_GET_SIZE(line.ptr()) - 1] != '\n') return nb::none();
  // Decoded and split here, not through the line's own methods: a reader may
  // hand over a bytes subclass, and what follows relies on a list of str.
  nb::object text =
      nb::steal(PyUnicode_DecodeLatin1(PyBytes_AS_STRING(line.ptr()), PyBytes_GET_SIZE(line.ptr()), nullptr));
  if (!text) throw nb::python_error();
  nb::object fields = nb::steal(PyUnicode_Split(text.ptr(), nullptr, -1));
  if (!fields) throw nb::python_error();
  if (PyList_GET_SIZE(fields.ptr()) < 2) return nb::none();
  return nb::make_tuple(nb::borrow(PyList_GET_ITEM(fields.ptr(), 0)), nb::borrow(PyList_GET_ITEM(fields.ptr(), 1)));
}

// The request's (method, target), after its header block has been read; None
// for a connection that ends, stalls or overflows before that.
Coroutine read_request(nb::object reader, double deadline, Py_ssize_t max_header_lines) {
  nb::object line = co_await read_line(reader, deadline);
  if (line.is_none()) co_return nb::none();
  Traced<> request = request_line(line);
  line.reset();
  if (request.is_none()) co_return nb::none();
  // Header lines are skipped, never parsed; a body is never read.
  for (Py_ssize_t header_lines = 0;; ++header_lines) {
    nb::object header = co_await read_line(reader, deadline);
    if (header.is_none()) co_return nb::none();
    if (ends_header_block(header)) break;
    if (header_lines >= max_header_lines) co_return nb::none();
  }
  co_return request;
}

// Settles the future of the connection's start, unless it is settled already.
void settle(nb::handle self, std::uint64_t generation, const Immortal& method, nb::handle outcome) {
  const Names& n = names();
  Listener& listener = listener_of(self);
  if (listener.generation != generation || !listener.future.is_valid()) return;
  nb::object future = listener.future;
  if (truthy(call_method(future, n.done.get()))) return;
  call_method(future, method.get(), outcome);
}

void write(nb::handle writer, const Immortal& data) { call_method(writer, names().write.get(), data.get()); }

nb::object substring(nb::handle text, Py_ssize_t start, Py_ssize_t end) {
  PyObject* part = PyUnicode_Substring(text.ptr(), start, end);
  if (!part) throw nb::python_error();
  return nb::steal(part);
}

Py_ssize_t find_char(nb::handle text, Py_UCS4 wanted, Py_ssize_t end) {
  const Py_ssize_t at = PyUnicode_FindChar(text.ptr(), wanted, 0, end, 1);
  if (at == -2) throw nb::python_error();
  return at;
}

// (path, query) of a request target (a non-empty str). urlsplit drops leading
// control characters and blanks before it splits; a target that starts with
// one has, as a URI reference, neither scheme nor authority, so its path runs
// unchanged to the first "?" or "#".
std::pair<nb::object, nb::object> target_parts(nb::handle target) {
  const Names& n = names();
  if (PyUnicode_READ_CHAR(target.ptr(), 0) > 0x20) {
    nb::object parts = n.urlsplit.get()(target);
    return {parts.attr(n.path.get()), parts.attr(n.query.get())};
  }
  Py_ssize_t end = find_char(target, '#', PyUnicode_GET_LENGTH(target.ptr()));
  if (end < 0) end = PyUnicode_GET_LENGTH(target.ptr());
  const Py_ssize_t mark = find_char(target, '?', end);
  if (mark < 0) return {substring(target, 0, end), nb::str("")};
  return {substring(target, 0, mark), substring(target, mark + 1, end)};
}

Coroutine answer(nb::object self, nb::object writer, nb::object request, std::uint64_t generation) {
  const Names& n = names();
  const Answers& a = answers();
  nb::handle method = PyTuple_GET_ITEM(request.ptr(), 0);
  auto [target_path, target_query] = target_parts(PyTuple_GET_ITEM(request.ptr(), 1));
  Traced<> path = std::move(target_path);
  Traced<> query = std::move(target_query);

  if (!nb::borrow<nb::str>(call_method(method, n.upper.get())).equal(n.get_method.get())) {
    write(writer, a.not_allowed);
    co_await call_method(writer, n.drain.get());
    co_return nb::none();
  }

  Traced<> expected = listener_of(self).path;
  const int same_path = PyObject_RichCompareBool(path.ptr(), expected.ptr(), Py_EQ);
  if (same_path < 0) throw nb::python_error();
  if (!same_path) {
    write(writer, a.not_found);
    co_await call_method(writer, n.drain.get());
    nb::object mismatch = n.security_error.get()(
        format("Redirect path mismatch: expected %R, got %R", expected.ptr(), path.ptr()));
    settle(self, generation, n.set_exception, mismatch);
    co_return nb::none();
  }

  nb::object callback = callback_from_query(query);
  query.reset();
  nb::object error = callback.attr(n.error.get());
  const bool failed = !error.is_none();
  if (failed) {
    nb::object description = callback.attr(n.error_description.get());
    nb::object aborted = n.flow_aborted.get()(description.is_none() ? error : description);
    settle(self, generation, n.set_exception, aborted);
  } else {
    settle(self, generation, n.set_result, callback);
  }
  write(writer, a.ok);
  write(writer, a.content_type);
  write(writer, failed ? a.error_length : a.success_length);
  write(writer, failed ? a.error_page : a.success_page);
  callback.reset();
  error.reset();
  co_await call_method(writer, n.drain.get());
  co_return nb::none();
}

// Marks the running task as one that waits for its request (close() cuts
// such handlers off), or clears that mark.
void mark_reading(nb::handle self, bool reading) {
  const Names& n = names();
  Listener& listener = listener_of(self);
  if (!listener.reading.is_valid()) return;
  nb::object task = n.current_task.get()();
  if (task.is_none()) return;
  const int status = reading ? PySet_Add(listener.reading.ptr(), task.ptr())
                             : PySet_Discard(listener.reading.ptr(), task.ptr());
  if (status < 0) throw nb::python_error();
}

// Raises `error` (stolen), with `context` as its __context__ when it has none
// of its own yet: an error of the closing steps raised over the handler's.
void raise_over(nb::object error, nb::handle context) {
  if (context.is_valid() && !context.is(error)) {
    PyObject* existing = PyException_GetContext(error.ptr());
    if (existing) {
      Py_DECREF(existing);
    } else {
      PyException_SetContext(error.ptr(), nb::borrow(context).release().ptr());
    }
  }
  PyErr_SetRaisedException(error.release().ptr());
}

// One of the listener's connection slots, held by a handler for as long as
// its frame lives: released on every way out, the destruction of a suspended
// frame included. The frame's `self` outlives its locals, so the listener does too.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(Listener& listener) : listener_(&listener) { ++listener.serving; }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot() { --listener_->serving; }

 private:
  Listener* listener_;
};

Coroutine serve_connection(nb::object self, nb::object reader, nb::object writer, std::uint64_t generation) {
  const Names& n = names();
  // The handler's error, kept (with its traceback) while the closing steps wait.
  Traced<> failure = nb::none();
  bool reading = false;
  // A connection past the listener's bound is dropped unanswered: it neither
  // decides the future nor, like a served one, ends the listener.
  bool turned_away = false;
  std::optional<ConnectionSlot> slot;
  try {
    Listener& listener = listener_of(self);
    if (listener.serves(generation)) {
      if (listener.serving >= count_setting(n.connections_setting)) {
        turned_away = true;
      } else {
        slot.emplace(listener);
        mark_reading(self, reading = true);
        const double deadline = loop_time() + seconds_setting(n.read_timeout_setting);
        Traced<> request = co_await read_request(reader, deadline, count_setting(n.header_lines_setting));
        mark_reading(self, reading = false);
        if (!request.is_none()) co_await answer(self, writer, request, generation);
      }
    }
  } catch (nb::python_error& error) {
    // close() cancels the handlers that still wait for their request; that
    // ends the connection like a stalled one, quietly (a cancelled handler
    // task would reach the loop's exception handler through the stream
    // server on some Python versions).
    if (!error.matches(n.cancelled_error.get()) || listener_of(self).serves(generation)) {
      failure = nb::borrow(error.value());
    }
  }
  if (reading) {
    try {
      mark_reading(self, false);
    } catch (nb::python_error& error) {
      if (!failure.is_valid() || failure.is_none()) failure = nb::borrow(error.value());
    }
  }

  if (turned_away) {
    call_method(writer, n.close.get());
    co_return nb::none();
  }

  // Whatever happened, the connection is closed and the listener stops
  // accepting; an error while closing is only logged, unless it is a
  // cancellation (or not an Exception at all), which goes on.
  nb::object closing_error;
  try {
    call_method(writer, n.close.get());
    co_await call_method(writer, n.wait_closed.get());
  } catch (nb::python_error& error) {
    if (error.matches(n.cancelled_error.get()) || !error.matches(PyExc_Exception)) {
      closing_error = nb::borrow(error.value());
    } else {
      logger().log(Level::debug, n.close_failed_message.get(), nb::make_tuple(error.value()));
    }
  }
  Listener& listener = listener_of(self);
  if (listener.server.is_valid() && listener.generation == generation) call_method(listener.server, n.close.get());

  if (closing_error.is_valid()) {
    raise_over(std::move(closing_error), failure.is_none() ? nb::handle() : nb::handle(failure));
    co_return raised;
  }
  if (!failure.is_none()) {
    PyErr_SetRaisedException(failure.release().ptr());
    co_return raised;
  }
  co_return nb::none();
}

}  // namespace

Coroutine handle_connection(nb::object self, nb::object reader, nb::object writer) {
  // Read now, as the server hands the connection over: the handler's first
  // step may run after a later start.
  const std::uint64_t generation = listener_of(self).generation;
  return serve_connection(std::move(self), std::move(reader), std::move(writer), generation);
}

void init_answers(nb::module_& module) {
  Answers& a = answers();
  a.not_allowed = bytes("HTTP/1.1 405 Method Not Allowed\r\n\r\n");
  a.not_found = bytes("HTTP/1.1 404 Not Found\r\n\r\n");
  a.ok = bytes("HTTP/1.1 200 OK\r\n");
  a.content_type = bytes("Content-Type: text/html; charset=utf-8\r\n");
  a.success_page = bytes(kSuccessPage);
  a.success_length = length_line(kSuccessPage);
  a.error_page = bytes(kErrorPage);
  a.error_length = length_line(kErrorPage);
  module.attr("_HTML_SUCCESS") = a.success_page.get();
  module.attr("_HTML_ERROR") = a.error_page.get();
}

}  // namespace qb::callback_listener
