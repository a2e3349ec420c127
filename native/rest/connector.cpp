/*
 * Carries one outbound HTTP call per connector action and builds the Python classes that expose
 * it. execute_rest resolves the base URL, splits the parameters by location, adds the auth
 * provider's headers and query, checks the destination, sends the request through a client made
 * for this call, and maps the answer into the caller's model. The helpers above it wrap Python API
 * calls so that a failure becomes a C++ exception, and turn environment settings and answers into
 * checked values. bind_connector must run before an instance is made, because init_connector finds
 * its parent through the class stored there.
 */
#include "rest/connector.hpp"

#include <cmath>
#include <optional>

#include "core/async_with.hpp"
#include "core/attributes.hpp"
#include "core/bounded_body.hpp"
#include "core/chaining.hpp"
#include "core/dicts.hpp"
#include "core/environment.hpp"
#include "core/errors.hpp"
#include "core/method_call.hpp"
#include "core/python.hpp"
#include "core/ssl_context.hpp"
#include "rest/body.hpp"
#include "rest/connector_repr.hpp"
#include "rest/names.hpp"

namespace qb::rest {

namespace {

nb::str rstrip_slashes(nb::handle value) {
  nb::str text = to_str(value);
  PyObject* s = text.ptr();
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  Py_ssize_t end = PyUnicode_GET_LENGTH(s);
  while (end > 0 && PyUnicode_READ(kind, data, end - 1) == '/') --end;
  if (end == PyUnicode_GET_LENGTH(s)) return text;
  return nb::steal<nb::str>(PyUnicode_Substring(s, 0, end));
}

// PySequence_GetItem returns a new reference, which steal takes over, so the result outlives the
// sequence it came from. An index out of range arrives as a Python IndexError.
nb::object item(nb::handle sequence, Py_ssize_t index) {
  PyObject* value = PySequence_GetItem(sequence.ptr(), index);
  if (!value) throw nb::python_error();
  return nb::steal(value);
}

// This is Python's own +, so adding a str to something that is not text raises TypeError instead
// of converting it.
nb::object concat(nb::handle left, nb::handle right) {
  PyObject* value = PyNumber_Add(left.ptr(), right.ptr());
  if (!value) throw nb::python_error();
  return nb::steal(value);
}

// The comparison has three outcomes: 1, 0 and -1 for an error. The -1 has to be caught before the
// conversion to bool, which would read it as true.
bool at_least(nb::handle value, long bound) {
  const int result = PyObject_RichCompareBool(value.ptr(), nb::int_(bound).ptr(), Py_GE);
  if (result < 0) throw nb::python_error();
  return result == 1;
}

// Calls with no positional arguments. A null result means the Python error is already set, and
// nb::python_error picks it up from there.
nb::object call_with_keywords(nb::handle callable, nb::handle keywords) {
  PyObject* result = PyObject_Call(callable.ptr(), nb::tuple().ptr(), keywords.ptr());
  if (!result) throw nb::python_error();
  return nb::steal(result);
}

// client.send(client.build_request(**keywords), stream=True): the awaitable
// of the call, which leaves the body unread. Made here so that the bound
// methods are gone before the body awaits it.
nb::object send_request(nb::handle client, nb::handle keywords) {
  const Names& n = names();
  nb::object request = call_with_keywords(client.attr(n.build_request.get()), keywords);
  // The body limit in execute_rest depends on stream=True: without it the client reads the whole
  // body into memory before send returns, and read_body_within would come too late to stop it.
  return client.attr(n.send.get())(request, nb::arg("stream") = true);
}

// Uses the container's own `in`, so whether the case of a header name matters is decided by the
// type of the mapping passed.
bool mapping_contains(nb::handle mapping, nb::handle key) {
  const int found = PySequence_Contains(mapping.ptr(), key.ptr());
  if (found < 0) throw nb::python_error();
  return found == 1;
}

// Provider query parameters replace every pair of the same name and follow
// the others.
nb::list merge_query(nb::handle pairs, nb::handle provided) {
  // Builds a new list and leaves the input as it was. Pairs a=1, b=2, a=3 with provided {a: 9}
  // give b=2, a=9: both old values of a go, and the new one comes last.
  nb::list merged = new_list();
  for (nb::handle pair : pairs) {
    if (!mapping_contains(provided, item(pair, 0))) merged.append(pair);
  }
  nb::object entries = provided.attr(names().items.get())();
  for (nb::handle entry : entries) merged.append(nb::make_tuple(item(entry, 0), item(entry, 1)));
  return merged;
}

// The Content-Type that a body of `media_type` gets when none is given.
std::optional<nb::object> default_content_type(nb::handle media_type) {
  const Names& n = names();
  // The tests run on the bare lower-cased type, so "Application/Vnd.Api+JSON; charset=utf-8" ends
  // in "+json" and gets application/json. In PyUnicode_Tailmatch, +1 compares at the end and -1 at
  // the start.
  nb::str essence = media_type_essence(media_type);
  if (essence.equal(n.application_json.get()) ||
      PyUnicode_Tailmatch(essence.ptr(), nb::str("+json").ptr(), 0, PY_SSIZE_T_MAX, +1) == 1) {
    return n.application_json.object();
  }
  if (PyUnicode_Tailmatch(essence.ptr(), nb::str("multipart/").ptr(), 0, PY_SSIZE_T_MAX, -1) == 1) {
    // A multipart Content-Type needs the boundary that separates the parts, and that is not known
    // here. With no header set, the HTTP client can write one that matches the body it encodes.
    return std::nullopt;
  }
  // The type goes out as it was given, not as its essence, so parameters such as a charset are
  // kept.
  return nb::borrow(media_type);
}

// "Executing REST call", with the URL reduced for the log. Nothing is
// computed when the record would be dropped.
void log_call(nb::handle self, nb::handle method, nb::handle request_url, nb::handle trace_id) {
  const Names& n = names();
  const Logger& log = logger();
  if (!log.enabled(Level::info)) return;
  // The record gets the result of this call, not request_url itself.
  nb::object url = late(n.sanitize_url_for_log)(request_url);
  nb::dict extra = new_dict();
  dict_set(extra, n.trace_id, trace_id);
  dict_set(extra, n.connector_id, getattr_or(self, n.connector_id.get(), nb::none()));
  dict_set(extra, n.method, method);
  dict_set(extra, n.url, url);
  log.log(Level::info, n.executing_message.get(), nb::tuple(), extra);
}

// QB_TIMEOUT as float() reads it. NaN and infinity read as numbers too, but
// no deadline can be set from either (infinity would be none at all).
double timeout_seconds() {
  std::optional<nb::str> value = env_get("QB_TIMEOUT");
  // The default is a text as well, so both cases pass through the same parsing and the same finite
  // check. A text that is no number raises float()'s own ValueError.
  nb::object text = value ? nb::object(*value) : nb::object(nb::str("30.0"));
  PyObject* number = PyFloat_FromString(text.ptr());
  if (!number) throw nb::python_error();
  const double seconds = PyFloat_AS_DOUBLE(number);
  Py_DECREF(number);
  if (!std::isfinite(seconds)) {
    raise(PyExc_ValueError, format("QB_TIMEOUT must be a finite number of seconds, got %R", text.ptr()));
  }
  return seconds;
}

constexpr const char* kMaxResponseBytes = "QB_REST_MAX_RESPONSE_BYTES";
// 67,108,864 bytes, used when the variable is not set.
constexpr Py_ssize_t kDefaultMaxResponseBytes = 64 * 1024 * 1024;

// Shared by the two ways a value can be wrong, text that is no integer and an integer out of
// range, so both give the same message.
[[noreturn]] void refuse_max_response_bytes(nb::handle text) {
  raise(PyExc_ValueError, format("%s must be a positive whole number of bytes, got %R", kMaxResponseBytes, text.ptr()));
}

// The most an answer's body may hold: QB_REST_MAX_RESPONSE_BYTES, read as
// int() reads a text. A value that is not a positive integer is an error,
// as a malformed QB_TIMEOUT is, never a silent default; one beyond what an
// index can count means no practical limit.
Py_ssize_t max_response_bytes() {
  std::optional<nb::str> value = env_get(kMaxResponseBytes);
  if (!value) return kDefaultMaxResponseBytes;
  // Base 10 with int()'s rules: "1_000" and " 1000 " both read as 1000, while "64MB" and "1e6" are
  // ValueErrors.
  PyObject* number = PyLong_FromUnicodeObject(value->ptr(), 10);
  if (!number) {
    // Only a ValueError says that the text is malformed. Another error, such as running out of
    // memory, passes on unchanged instead of being reported as a bad setting.
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
    PyErr_Clear();
    refuse_max_response_bytes(*value);
  }
  // Owns the integer from here on, so it is released on every way out, including the throws below.
  nb::object owned = nb::steal(number);
  int overflow = 0;
  const long long bytes = PyLong_AsLongLongAndOverflow(number, &overflow);
  // -1 is both a possible value and the error mark, so the error state decides between them. A
  // text of "-1" gets past this line and is refused by the next one.
  if (bytes == -1 && PyErr_Occurred()) throw nb::python_error();
  // When the number does not fit, `bytes` is -1 whatever the sign, so the sign must be taken from
  // `overflow`. "0", "-5" and a hugely negative number are refused here; a 1 followed by thirty
  // zeros has overflow 1 and goes on to the cap.
  if (overflow < 0 || (overflow == 0 && bytes <= 0)) refuse_max_response_bytes(*value);
  // The second test matters where Py_ssize_t is narrower than long long, as on 32-bit platforms;
  // there the cast below would otherwise cut the value.
  if (overflow > 0 || bytes > PY_SSIZE_T_MAX) return PY_SSIZE_T_MAX;
  return static_cast<Py_ssize_t>(bytes);
}

// `passed` is the bound the answer passed: the limit for the decoded body,
// a larger one for its coded form (see core/bounded_body.hpp).
[[noreturn]] void raise_too_large(Py_ssize_t limit, Py_ssize_t passed) {
  nb::object error = names().response_too_large.get()(
      passed == limit
          ? format("Response body larger than %zd bytes, the limit set by %s", limit, kMaxResponseBytes)
          : format("Coded response body larger than %zd bytes, what the limit set by %s allows for its coding",
                   passed, kMaxResponseBytes));
  // PyErr_SetRaisedException steals the reference, hence the release(). The error must be set
  // before nb::python_error is constructed, since the constructor takes it from the interpreter.
  PyErr_SetRaisedException(error.release().ptr());
  throw nb::python_error();
}

// Raises TypeError when `cls` is not a class, so an unsuitable output_model shows up here as a
// Python error and not as a plain false.
bool is_subclass(nb::handle cls, nb::handle base) {
  const int result = PyObject_IsSubclass(cls.ptr(), base.ptr());
  if (result < 0) throw nb::python_error();
  return result == 1;
}

// The answer mapped into the envelope (RestResponseOutput itself).
nb::object envelope(nb::handle envelope_class, nb::handle response, nb::handle status, nb::handle headers) {
  const Names& n = names();
  // A missing Content-Type reads as an empty text, which contains no "json", so such a body is
  // returned as text.
  nb::object content_type = response.attr(n.headers.get()).attr(n.get.get())(n.content_type_lower.get(), "");
  nb::str folded = lower(content_type);
  const bool has_body = truthy(response.attr(n.content.get()));
  nb::object body = nb::none();
  // A substring test on the lower-cased header: "application/problem+json; charset=utf-8" counts
  // as JSON too. An empty body skips both branches and stays None, whatever the header says.
  if (has_body && PySequence_Contains(folded.ptr(), n.json.ptr()) == 1) {
    try {
      body = response.attr(n.json.get())();
    } catch (nb::python_error& error) {
      // A body that is labelled JSON but does not parse falls back to its text, so the caller
      // still gets the status and headers. Non-Exceptions such as KeyboardInterrupt pass through.
      if (!error.matches(PyExc_Exception)) throw;
      body = response.attr(n.text.get());
    }
  } else if (has_body) {
    body = response.attr(n.text.get());
  }
  nb::dict keywords = new_dict();
  dict_set(keywords, n.status_code, status);
  dict_set(keywords, n.headers, headers);
  dict_set(keywords, n.body, body);
  return call_with_keywords(envelope_class, keywords);
}

nb::object typed(nb::handle output_model, nb::handle response) {
  const Names& n = names();
  nb::object validate = output_model.attr(n.model_validate.get());
  // An empty body, as with a 204, is validated as an empty dict: a model whose fields all have
  // defaults is built from it, and one with a required field raises its validation error.
  if (!truthy(response.attr(n.content.get()))) return validate(new_dict());
  nb::object parsed;
  try {
    parsed = response.attr(n.json.get())();
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    // Unlike envelope(), there is no fallback to text: the caller asked for a model, and text
    // cannot fill one. The parse error goes along as the cause.
    raise_while_handling(error, PyExc_ValueError,
                         format("Expected JSON response for %S, got non-JSON body",
                                output_model.attr(n.name_attr.get()).ptr()),
                         Chain::cause);
  }
  // Outside the try on purpose: a validation error reaches the caller as itself and is not
  // reported as a non-JSON body.
  return validate(parsed);
}

}  // namespace

void init_connector(nb::handle self, nb::object secret_provider, nb::object policy_hook, nb::object auth_provider,
                    nb::object auth_providers, nb::object config, nb::object base_url, nb::object tenant_id,
                    nb::object config_name) {
  const Names& n = names();
  // The two-argument form of super, with the class stored by bind_connector. Using the type of
  // `self` instead would make a subclass find this same method again and recurse without end.
  nb::object parent = n.super_.get()(n.rest_connector_class.get(), self);
  parent.attr("__init__")(nb::arg("secret_provider") = secret_provider, nb::arg("policy_hook") = policy_hook,
                          nb::arg("auth_provider") = auth_provider, nb::arg("auth_providers") = auth_providers,
                          nb::arg("config") = config, nb::arg("tenant_id") = tenant_id,
                          nb::arg("config_name") = config_name);
  // base_url is not passed to the parent but kept here as given; resolve_base_url judges it on
  // each call.
  nb::setattr(self, n.base_url_override.get(), base_url);
}

nb::str resolve_base_url(nb::handle self) {
  const Names& n = names();
  nb::object override_url = self.attr(n.base_url_override.get());
  // Truthiness is tested first, so None and an empty text never reach to_str. An override of only
  // blanks also counts as not given, and the class default is used.
  if (truthy(override_url) && !is_blank(to_str(override_url))) return rstrip_slashes(override_url);
  nb::handle cls(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
  // Looked up on the type, so an attribute of this name set on the instance has no effect.
  // RestConnector itself holds an empty text, so a subclass that sets no default ends in the error
  // below.
  nb::object fallback = getattr_or(cls, n.default_base_url.get(), nb::str(""));
  if (!truthy(fallback)) {
    PyErr_SetObject(PyExc_RuntimeError,
                    format("%S: no base_url configured (set connectors.yaml base_url or default_base_url)",
                           cls.attr(n.name_attr.get()).ptr())
                        .ptr());
    throw nb::python_error();
  }
  return rstrip_slashes(fallback);
}

// The arguments are taken by value because the coroutine's frame has to own them while it waits.
// For the same reason values that live across a co_await are Traced, while those made after the
// last one are plain objects.
Coroutine execute_rest(nb::object self, nb::object method, nb::object path_template, nb::object params,
                       nb::object output_model, nb::object trace_id, nb::object auth, nb::object auth_scheme) {
  const Names& n = names();
  // Called through the Python attribute and not as the C++ function, so a subclass that overrides
  // resolve_base_url is respected. It comes first, so a connector without a URL fails before any
  // other work.
  Traced<> base_url = self.attr(n.resolve_base_url.get())();

  Traced<> split = late(n.split_params_by_location)(params);
  // Accepts whatever can be iterated, as Python's tuple unpacking does; the size check below
  // supplies the matching errors, such as "expected 5, got 4".
  Traced<> parts = nb::steal(PySequence_Tuple(split.ptr()));
  if (!parts) throw nb::python_error();
  if (const Py_ssize_t size = PyTuple_GET_SIZE(parts.ptr()); size != 5) {
    if (size < 5) {
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 5, got %zd)", size);
    } else {
      PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 5)");
    }
    // The Python error is already set at this point; `raised` ends the coroutine with it.
    co_return raised;
  }
  // These three handles are borrowed from `parts`, so `parts` must stay alive and unchanged for as
  // long as they are used.
  nb::handle path_params = PyTuple_GET_ITEM(parts.ptr(), 0);
  nb::handle query_params = PyTuple_GET_ITEM(parts.ptr(), 1);
  nb::handle header_params = PyTuple_GET_ITEM(parts.ptr(), 2);
  Traced<> body = nb::borrow(PyTuple_GET_ITEM(parts.ptr(), 3));
  Traced<> media_type = nb::borrow(PyTuple_GET_ITEM(parts.ptr(), 4));

  Traced<> path = late(n.apply_path_template)(path_template, path_params);
  if (!truthy(path.attr("startswith")("/"))) path = concat(nb::str("/"), path);
  Traced<> url = concat(base_url, path);

  Traced<> query_pairs = late(n.build_query_pairs)(query_params);
  Traced<> headers = late(n.build_headers)(header_params);

  // Runs after the action's own headers and query are built, so the provider's values win for
  // equal names. It also has to precede the Content-Type default below, which must see a
  // Content-Type set by the provider.
  if (truthy(auth)) {
    Traced<> provider = self.attr(n.resolve_auth_provider.get())(auth_scheme);
    Traced<> provided_headers = co_await call_method(provider, n.get_headers.get());
    headers.attr(n.update.get())(provided_headers);
    nb::object provided_query = co_await call_method(provider, n.get_query_params.get());
    if (truthy(provided_query)) query_pairs = merge_query(query_pairs, provided_query);
  }

  Traced<> body_arguments = late(n.encode_request_body)(body, media_type);

  // A Content-Type from the action or the provider is kept; the default fills in only when there
  // is a body, a media type and no such header.
  if (!body.is_none() && truthy(media_type) && !mapping_contains(headers, n.content_type.get())) {
    if (std::optional<nb::object> content_type = default_content_type(media_type)) {
      headers[n.content_type.get()] = *content_type;
    }
  }

  log_call(self, method, url, trace_id);

  // Awaited before the client exists, so a destination that is refused raises with no request
  // sent. The same `url` object goes into the request below and must not be changed in between.
  co_await late(n.assert_safe_destination)(url);

  // Both settings are read before the client is made, so a malformed value fails while there is
  // nothing to close.
  Traced<nb::float_> timeout(timeout_seconds());
  const Py_ssize_t body_limit = max_response_bytes();
  Traced<> trust_env = late(n.rest_trust_env)();

  Traced<nb::dict> client_keywords;
  dict_set(client_keywords, n.timeout, timeout);
  dict_set(client_keywords, n.trust_env, trust_env);
  // The destination check covered this URL alone, and a redirect would lead to one it has not
  // seen. A 302 is therefore handed back as the answer; being below 400, it is mapped like a
  // success.
  dict_set(client_keywords, n.follow_redirects, nb::bool_(false));
  // One client per call, but not one SSL context per call: building it is
  // most of a new client's cost.
  dict_set(client_keywords, n.verify, shared_ssl_context(truthy(trust_env)));
  Traced<> client = call_with_keywords(late(n.httpx).attr(n.async_client.get()), client_keywords);

  Traced<nb::dict> request_keywords;
  dict_set(request_keywords, n.method, method.attr(n.upper.get())());
  dict_set(request_keywords, n.url, url);
  dict_set(request_keywords, n.headers, headers);
  Traced<> pairs = nb::steal(PySequence_Tuple(query_pairs.ptr()));
  if (!pairs) throw nb::python_error();
  // With no pairs the client gets None, not an empty sequence. The tuple is made first because the
  // pairs may come in a form without a length.
  dict_set(request_keywords, n.params, PyTuple_GET_SIZE(pairs.ptr()) > 0 ? pairs : nb::none());
  dict_set(request_keywords, n.timeout, timeout);
  // Adds the body's keywords last, so they would win over an equal name set above.
  if (PyDict_Update(request_keywords.ptr(), body_arguments.ptr()) < 0) throw nb::python_error();

  // async with client: the client is closed before the answer is examined,
  // and also when the request fails. The body is read within its limit,
  // for every status: a status error carries a response whose body reads.
  AsyncWith with_client(client);
  // The request goes through what entering returned, which a context manager may choose to be
  // another object than itself.
  Traced<> active = co_await with_client.enter();
  Traced<> response;
  // C++ does not allow co_await inside a catch block, so the error is kept here and the client is
  // closed after the handler has ended.
  std::optional<nb::python_error> failure;
  try {
    response = co_await send_request(active, request_keywords);
    const Py_ssize_t passed = nb::cast<Py_ssize_t>(co_await read_body_within(response, body_limit));
    // Zero means the body fitted. Otherwise `passed` is the bound that was exceeded, and
    // raise_too_large picks its message by it.
    if (passed != 0) {
      // Dropped before the raise, which lands in the catch below. Should the client suppress that
      // error, the check after the exit then finds no response and does not map a partly read one.
      response.reset();
      raise_too_large(body_limit, passed);
    }
  } catch (nb::python_error& error) {
    failure.emplace(std::move(error));
  }
  // Awaited on success and failure alike. The code below relies on a failure that the client does
  // not suppress leaving the coroutine here.
  co_await with_client.exit(failure);
  if (!response) {
    // The client suppressed the request's error: there is no answer to map.
    PyErr_SetString(PyExc_UnboundLocalError,
                    "cannot access local variable 'response' where it is not associated with a value");
    co_return raised;
  }

  nb::object status = response.attr(n.status_code.get());
  // 404 and 503 raise here, while 399 and below go on to the mapping. The client is closed by now,
  // but the body has been read, so a handler of the error can still look at it.
  if (at_least(status, 400)) response.attr(n.raise_for_status.get())();

  nb::dict answer_headers = new_dict();
  nb::object answer_items = response.attr(n.headers.get()).attr(n.items.get())();
  // A plain dict holds one value per name; if a name came twice, the later value would stay.
  for (nb::handle entry : answer_items) answer_headers[item(entry, 0)] = item(entry, 1);

  nb::object envelope_class = late(n.response_output);
  // A class counts as a subclass of itself, so the envelope class takes this branch too. Any other
  // model is filled from the JSON body alone, without status and headers.
  if (is_subclass(output_model, envelope_class)) {
    co_return envelope(envelope_class, response, status, answer_headers);
  }
  co_return typed(output_model, response);
}

}  // namespace qb::rest

namespace qb::rest {

// The order matters: the answer model comes first because the class namespace refers to it, and
// the class must exist before the methods can be attached to it.
void bind_connector(nb::module_& module) {
  Names& n = names();
  nb::object module_name = module.attr("__name__");

  nb::object any = import_attr("typing", "Any");
  nb::object field = import_attr("pydantic", "Field");
  nb::handle dict_type(reinterpret_cast<PyObject*>(&PyDict_Type));
  nb::handle str_type(reinterpret_cast<PyObject*>(&PyUnicode_Type));
  nb::handle int_type(reinterpret_cast<PyObject*>(&PyLong_Type));
  nb::object text_map = dict_type.attr("__class_getitem__")(nb::make_tuple(str_type, str_type));
  nb::dict fields = new_dict();
  // create_model takes the names with double underscores as its own options; the others become
  // fields, each given as a pair of type and default.
  fields["__module__"] = module_name;
  fields["__doc__"] = "The generic envelope of an HTTP answer: status, headers and the parsed body.";
  // An ellipsis as the default makes the field required.
  fields["status_code"] = nb::make_tuple(int_type, nb::ellipsis());
  // The factory gives each instance a dict of its own instead of one shared default.
  fields["headers"] = nb::make_tuple(text_map, field(nb::arg("default_factory") = dict_type));
  fields["body"] = nb::make_tuple(any, nb::none());
  PyObject* output = PyObject_Call(import_attr("pydantic", "create_model").ptr(),
                                   nb::make_tuple("RestResponseOutput").ptr(), fields.ptr());
  if (!output) throw nb::python_error();
  nb::object response_output = nb::steal(output);
  module.attr("RestResponseOutput") = response_output;

  nb::dict namespace_ = new_dict();
  namespace_["__module__"] = module_name;
  namespace_["__qualname__"] = "RestConnector";
  namespace_["__doc__"] =
      "Base of generated REST connectors: resolves the base URL and executes one outbound call per action.";
  namespace_["_qb_abstract_base"] = true;
  namespace_["default_base_url"] = "";
  namespace_["output_model"] = response_output;
  nb::object base_connector = import_attr("quorbin_runtime.base_connector", "BaseConnector");
  nb::handle type_type(reinterpret_cast<PyObject*>(&PyType_Type));
  // Calling `type` with a name, bases and namespace is what a class statement does. A hook that
  // runs on subclassing sees the namespace as it is now, without the methods attached below.
  nb::object cls = type_type(nb::str("RestConnector"), nb::make_tuple(base_connector), namespace_);
  // Stored for init_connector, which needs exactly this class to find its parent.
  n.rest_connector_class = Immortal(cls);
  module.attr("RestConnector") = cls;

  // nb::sig only replaces the signature shown to Python users; parsing follows the nb::arg list.
  // The two must be changed together, along with the parameter order of init_connector.
  nb::cpp_function(&init_connector, nb::is_method(), nb::scope(cls), nb::name("__init__"), nb::kw_only(),
                   nb::arg("secret_provider").none() = nb::none(), nb::arg("policy_hook").none() = nb::none(),
                   nb::arg("auth_provider").none() = nb::none(), nb::arg("auth_providers").none() = nb::none(),
                   nb::arg("config").none() = nb::none(), nb::arg("base_url").none() = nb::none(),
                   nb::arg("tenant_id").none() = nb::none(), nb::arg("config_name").none() = nb::none(),
                   nb::sig("def __init__(self, *, "
                           "secret_provider: quorbin_runtime.secrets.base.SecretProvider | None = None, "
                           "policy_hook: typing.Any = None, "
                           "auth_provider: quorbin_runtime.auth.base.AuthProvider | None = None, "
                           "auth_providers: collections.abc.Mapping[str, quorbin_runtime.auth.base.AuthProvider] "
                           "| None = None, "
                           "config: collections.abc.Mapping[str, typing.Any] | None = None, base_url: str | None = None, "
                           "tenant_id: str | None = None, config_name: str | None = None) -> None"),
                   "Keeps `base_url` as the deployment's override; everything else goes to BaseConnector.");
  nb::cpp_function(&resolve_base_url, nb::is_method(), nb::scope(cls), nb::name("resolve_base_url"),
                   nb::sig("def resolve_base_url(self) -> str"),
                   "The base URL without trailing slashes: `base_url` when given, else the class's default_base_url.");
  nb::cpp_function(&connector_repr, nb::is_method(), nb::scope(cls), nb::name("__repr__"),
                   nb::sig("def __repr__(self, /) -> str"));
  // The nb::arg entries match execute_rest's eight parameters in order, with `self` written out
  // because nb::is_method is not used here. Those after nb::kw_only can be passed by name only.
  qb::def_coroutine(cls, "execute_rest", &execute_rest,
                    "async def execute_rest(self, method: str, path_template: str, params: pydantic.BaseModel, *, "
                    "output_model: type[pydantic.BaseModel], trace_id: str, auth: bool = True, "
                    "auth_scheme: str | None = None) -> pydantic.BaseModel: ...",
                    nb::arg("self"), nb::arg("method").none(), nb::arg("path_template").none(),
                    nb::arg("params").none(), nb::kw_only(), nb::arg("output_model").none(),
                    nb::arg("trace_id").none(), nb::arg("auth").none() = true, nb::arg("auth_scheme").none() = nb::none(),
                    "Send one outbound REST call built from `params` and map the answer into `output_model`. "
                    "An answer whose decoded body passes QB_REST_MAX_RESPONSE_BYTES (64 MiB unless set) raises "
                    "quorbin_runtime.errors.ResponseTooLargeError.");
}

}  // namespace qb::rest
