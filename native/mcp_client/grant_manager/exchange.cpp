#include "mcp_client/grant_manager/exchange.hpp"

#include <optional>

#include "core/bounded_body.hpp"
#include "core/chaining.hpp"
#include "core/exception_context.hpp"
#include "core/python.hpp"
#include "core/ssl_context.hpp"
#include "mcp_client/grant_manager/calls.hpp"
#include "mcp_client/grant_manager/lock_hold.hpp"
#include "mcp_client/grant_manager/manager.hpp"
#include "mcp_client/grant_manager/names.hpp"

namespace qb::grant_manager {

namespace {

nb::object get(nb::handle mapping, nb::handle key) { return call(attr(mapping, names().get), {key}); }

// `first or second`
nb::object either(nb::object first, nb::object second) { return truthy(first) ? first : second; }

// The most a token answer's body may hold. A token endpoint answers a few
// hundred bytes; this is the endpoint's whole allowance, not a setting.
constexpr Py_ssize_t kMaxTokenAnswerBytes = 1024 * 1024;

// The exchange's own client: a 30 s timeout and certificate verification,
// on the SSL context that a default client would build, shared.
nb::object new_client() {
  const Names& n = names();
  return call(attr(n.httpx.get(), n.async_client), {},
              {{n.timeout, nb::float_(30.0)}, {n.verify, shared_ssl_context(true)}});
}

// The answer's JSON document. A body that is no text in the encoding its
// first bytes announce fails as UnicodeDecodeError, whose arguments and repr
// hold the whole body, the new tokens with it: the refresh fails instead,
// saying where and why.
nb::object answer_json(nb::handle response) {
  const Names& n = names();
  try {
    return call(attr(response, n.json), {});
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_UnicodeDecodeError)) throw;
    PyObject* fault = error.value().ptr();
    Py_ssize_t start = 0;
    if (PyUnicodeDecodeError_GetStart(fault, &start) < 0) throw nb::python_error();
    nb::object encoding = checked(PyUnicodeDecodeError_GetEncoding(fault));
    nb::object reason = checked(PyUnicodeDecodeError_GetReason(fault));
    raise_fresh(late(n.token_refresh_error),
                format("Refresh response is not %S text: %S at byte %zd", encoding.ptr(), reason.ptr(), start));
  }
}

// What a failed answer says, and its error: the body is read only when it
// is declared JSON.
[[noreturn]] void refuse_answer(nb::handle self, nb::handle response, nb::handle status) {
  const Names& n = names();
  nb::object content_type = call(attr(attr(response, n.headers), n.get), {n.content_type.get(), n.empty.get()});
  nb::object body = truthy(call(attr(content_type, n.startswith), {n.application_json.get()}))
                        ? answer_json(response)
                        : nb::object(new_dict());
  if (compare(get(body, n.error.get()), n.invalid_grant.get(), Py_EQ)) call_discard_tokens(self);
  raise_fresh(late(n.token_refresh_error), format("Refresh failed with HTTP %S", status.ptr()));
}

// The record of a successful answer, saved.
nb::object accept_answer(nb::handle self, nb::handle stored, nb::handle response) {
  const Names& n = names();
  nb::object payload = answer_json(response);
  nb::object access_token = get(payload, n.access_token.get());
  if (!truthy(access_token)) {
    raise_fresh(late(n.token_refresh_error), nb::str("Refresh response missing access_token"));
  }
  nb::object user_id = attr(stored, n.user_id);
  nb::object server_url = attr(stored, n.mcp_server_url);
  nb::object issuer = attr(stored, n.issuer);
  nb::object access_text = to_str(access_token);
  nb::object token_type = to_str(either(get(payload, n.token_type.get()), attr(stored, n.token_type)));
  nb::object expires_in = optional_int(get(payload, n.expires_in.get()));
  nb::object refresh_token = either(get(payload, n.refresh_token.get()), attr(stored, n.refresh_token));
  nb::object scope = either(get(payload, n.scope.get()), attr(stored, n.scope));
  nb::object record =
      token_record(user_id, server_url, issuer, access_text, token_type, expires_in, refresh_token, scope);
  call_save_tokens(self, record);
  return record;
}

// "Refresh HTTP error: ..." raised from an httpx error, as a pending failure.
nb::python_error mapped_http_error(nb::python_error& error) {
  nb::object cause = nb::borrow(error.value());
  nb::object mapped = late(names().token_refresh_error)(format("Refresh HTTP error: %S", cause.ptr()));
  PyException_SetCause(mapped.ptr(), nb::object(cause).release().ptr());
  PyException_SetContext(mapped.ptr(), cause.release().ptr());
  PyErr_SetRaisedException(mapped.release().ptr());
  return nb::python_error();
}

// The awaitable of the token request: the form, and the Basic credentials
// that the flow module gives for the registration, if any. Sent as
// client.post would send it, but with the body left unread, so that it is
// read within its bound.
nb::object sending(nb::handle client, nb::handle registration, nb::handle token_endpoint, nb::handle form) {
  const Names& n = names();
  // Looked up at each exchange, as a function-level import would.
  nb::object oauth_flow = nb::module_::import_("quorbin_runtime.mcp_client.oauth_flow");
  nb::object header = call(attr(oauth_flow, n.basic_auth_header), {registration});
  nb::dict headers = new_dict();
  if (truthy(header)) headers[n.authorization.get()] = header;
  nb::object request =
      call(attr(client, n.build_request), {n.post_method.get(), token_endpoint}, {{n.data, form}, {n.headers, headers}});
  return call(attr(client, n.send), {request}, {{n.stream, nb::bool_(true)}});
}

nb::object closing(nb::handle client) { return call(attr(client, names().aclose), {}); }

// The request and its answer, steps that run under one guard: httpx errors
// are mapped, and the exchange's own client is closed on every way out. What
// the body keeps across a suspension is an argument, so the collector sees it.
Coroutine post_refresh(nb::object self, nb::object stored, nb::object client, nb::object own_client,
                       nb::object registration, nb::object token_endpoint, nb::object form) {
  const Names& n = names();
  std::optional<nb::python_error> failure;
  Traced<nb::object> record;
  try {
    Traced<> response = co_await sending(client, registration, token_endpoint, form);
    const Py_ssize_t passed = nb::cast<Py_ssize_t>(co_await read_body_within(response, kMaxTokenAnswerBytes));
    if (passed == kMaxTokenAnswerBytes) {
      raise_fresh(late(n.token_refresh_error), format("Refresh response larger than %zd bytes", passed));
    } else if (passed != 0) {
      raise_fresh(late(n.token_refresh_error), format("Coded refresh response larger than %zd bytes", passed));
    }
    nb::object status = attr(response, n.status_code);
    if (compare(status, n.int_200.get(), Py_NE)) refuse_answer(self, response, status);
    record = accept_answer(self, stored, response);
  } catch (nb::python_error& error) {
    failure.emplace(std::move(error));
  }
  if (failure) {
    // A mapping that fails (an error whose text cannot be had) is the
    // failure instead, raised while handling the httpx error; the client is
    // closed either way.
    try {
      if (failure->matches(attr(n.httpx.get(), n.http_error))) {
        HandlingException handling(failure->value());
        failure.emplace(mapped_http_error(*failure));
      }
    } catch (nb::python_error& error) {
      failure.emplace(std::move(error));
    }
  }
  // The failure waits for the client's closing as an exception the
  // collector sees.
  Traced<nb::object> pending = take_failure(failure);
  if (truthy(own_client)) {
    try {
      co_await closing(client);
    } catch (nb::python_error& error) {
      link_cleanup_error(error, pending);
      throw;
    }
  }
  if (pending) co_return raise_failure(pending);
  co_return record;
}

// The exchange, asked for only once this body starts: under the lock, as
// `async with` would have an override of _refresh_tokens_locked start.
Coroutine exchange_under_lock(nb::object self, nb::object stored, nb::object http_client) {
  co_return co_await call_refresh_tokens_locked(self, stored, http_client);
}

}  // namespace

Coroutine refresh_tokens_locked(nb::object self, nb::object stored, nb::object http_client) {
  const Names& n = names();
  if (!truthy(attr(stored, n.refresh_token))) {
    raise_fresh(late(n.token_refresh_error), nb::str("No refresh token available"));
  }
  {
    nb::object current = call_load_stored(self);
    if (!current.is_none() && compare(attr(current, n.access_token), attr(stored, n.access_token), Py_NE)) {
      co_return current;
    }
  }
  nb::object discovery = co_await call_ensure_discovery(self);

  const GrantManager& state = state_of(self);
  nb::object registration = attr(value_of(state.flow), n.flow_registration);
  if (registration.is_none()) {
    raise_fresh(late(n.token_refresh_error), nb::str("Client registration not available for refresh"));
  }
  nb::dict form = new_dict();
  form[n.grant_type.get()] = n.refresh_token_grant.get();
  form[n.refresh_token.get()] = attr(stored, n.refresh_token);
  form[n.resource.get()] = attr(value_of(state.config), n.canonical_server_url);
  form[n.client_id.get()] = attr(registration, n.client_id);
  nb::object token_endpoint = attr(attr(discovery, n.authorization_server), n.token_endpoint);
  discovery.reset();

  const bool own_client = http_client.is_none();
  nb::object client = own_client ? new_client() : http_client;
  co_return co_await post_refresh(std::move(self), std::move(stored), std::move(client), nb::bool_(own_client),
                                  std::move(registration), std::move(token_endpoint), std::move(form));
}

Coroutine refresh_tokens(nb::object self, nb::object stored, nb::object http_client) {
  nb::object lock = value_of(state_of(self).refresh_lock);
  co_return co_await under_lock(std::move(lock), exchange_under_lock(std::move(self), std::move(stored),
                                                                     std::move(http_client))
                                                     .into_python());
}

nb::object call_refresh_tokens_locked(nb::handle self, nb::handle stored, nb::handle http_client) {
  if (is_plain(self)) {
    return refresh_tokens_locked(nb::borrow(self), nb::borrow(stored), nb::borrow(http_client)).into_python();
  }
  return call(attr(self, names().refresh_tokens_locked), {stored}, {{names().http_client, http_client}});
}

nb::object optional_int(nb::handle value) {
  PyObject* object = value.ptr();
  if (object == Py_None || PyBool_Check(object)) return nb::none();
  if (!PyLong_Check(object) && !PyFloat_Check(object) && !PyUnicode_Check(object)) return nb::none();
  PyObject* converted = PyNumber_Long(object);
  if (converted) return nb::steal(converted);
  if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
    PyErr_Clear();
    return nb::none();
  }
  throw nb::python_error();
}

}  // namespace qb::grant_manager
