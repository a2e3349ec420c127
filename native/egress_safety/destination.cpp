#include "egress_safety/destination.hpp"

#include "core/chaining.hpp"
#include "core/python.hpp"
#include "egress_safety/addresses.hpp"
#include "egress_safety/dialled_name.hpp"
#include "egress_safety/names.hpp"
#include "egress_safety/policy.hpp"
#include "egress_safety/urls.hpp"

namespace qb::egress_safety {

namespace {

nb::object item(nb::handle sequence, Py_ssize_t index) {
  PyObject* value = PySequence_GetItem(sequence.ptr(), index);
  if (!value) throw nb::python_error();
  return nb::steal(value);
}

bool contains(nb::handle set, nb::handle key) {
  const int found = PySet_Contains(set.ptr(), key.ptr());
  if (found < 0) throw nb::python_error();
  return found == 1;
}

constexpr const char* kBlockedTarget = "url host resolves to a blocked network target";

// The refusal of a blocked name or a blocked IP literal, or nullptr.
const char* refusal_of_name(nb::handle host) {
  if (contains(names().blocked_hostnames.get(), host)) return "url host is blocked by outbound security policy";
  if (is_blocked_ip_literal(host)) return kBlockedTarget;
  return nullptr;
}

// The refusal of the checks that need no resolution, or nullptr.
const char* refusal_before_resolution(nb::handle host) {
  if (PyUnicode_GET_LENGTH(host.ptr()) == 0) return "url host is missing";
  if (const char* refusal = refusal_of_name(host)) return refusal;
  nb::object allowed = load_rest_allowed_hosts();
  if (PySet_GET_SIZE(allowed.ptr()) > 0 && !contains(allowed, host)) return "url host is not on the egress allowlist";
  return nullptr;
}

}  // namespace

Coroutine assert_safe_destination(nb::object url) {
  const Names& n = names();
  // A plain http(s) URL is read here, any other through urlsplit; nothing of
  // the plain reading but its host and port outlives this block.
  Traced<> parts;
  Traced<nb::str> host;
  Py_ssize_t trailing_dots = 0;
  long plain_port = -1;
  {
    std::optional<PlainUrl> plain = split_plain_url(url);
    if (plain) {
      host = std::move(plain->host);
      trailing_dots = plain->trailing_dots;
      plain_port = plain->port != 0 ? plain->port : plain->https ? 443 : 80;
    } else {
      parts = n.urlsplit.get()(url);
      NormalisedHost normalised = normalised_host(parts);
      host = std::move(normalised.host);
      trailing_dots = normalised.trailing_dots;
    }
  }
  // Refusals are raised without a C++ throw: they are the common outcome of
  // a blocked call and stay cheap.
  if (const char* refusal = refusal_before_resolution(host)) {
    PyErr_SetString(n.blocked_error.ptr(), refusal);
    co_return raised;
  }
  // What is resolved is the name httpx dials, its trailing dots included
  // (the name rules and the allowlist read the host without them). Where
  // that name differs from the host (a host that is not ASCII) it meets the
  // name rules as well: the idna package also splits labels at ideographic
  // and full-width full stops (U+3002, U+FF0E, U+FF61), so "metadata"
  // U+3002 "google" U+3002 "internal" is dialled as a blocked name, and
  // digits so separated as an IP literal.
  Traced<nb::str> written = with_trailing_dots(host, trailing_dots);
  Traced<nb::str> dialled = dialled_name(written);
  if (!dialled.is(written)) {
    if (const char* refusal = refusal_of_name(strip_trailing_dots(dialled))) {
      PyErr_SetString(n.blocked_error.ptr(), refusal);
      co_return raised;
    }
  }

  Traced<> port;
  if (plain_port >= 0) {
    port = nb::int_(plain_port);
  } else {
    port = parts.attr(n.port.get());
    if (!truthy(port)) {
      const bool https = nb::borrow<nb::str>(parts.attr(n.scheme.get())).equal(n.https.get());
      port = nb::int_(https ? 443 : 80);
    }
  }

  Traced<> loop = n.get_running_loop.get()();
  nb::object answer;
  try {
    answer = co_await loop.attr(n.getaddrinfo.get())(dialled, port, nb::arg("type") = n.sock_stream.get());
  } catch (nb::python_error& error) {
    if (!error.matches(n.gaierror.get())) throw;
    raise_while_handling(error, n.blocked_error.get(), format("url host could not be resolved: %U", host.ptr()),
                         Chain::cause);
  }
  const Py_ssize_t count = PyObject_Size(answer.ptr());
  if (count < 0) throw nb::python_error();
  if (count == 0) {
    PyErr_SetObject(n.blocked_error.ptr(), format("url host could not be resolved: %U", host.ptr()).ptr());
    co_return raised;
  }

  nb::object entries = nb::steal(PyObject_GetIter(answer.ptr()));
  if (!entries) throw nb::python_error();
  while (PyObject* raw_entry = PyIter_Next(entries.ptr())) {
    nb::object entry = nb::steal(raw_entry);
    nb::object address_text = item(item(entry, 4), 0);
    bool decided = false;
    if (std::optional<ParsedAddress> parsed = parse_address(address_text, decided)) {
      if (is_blocked_address(*parsed)) {
        PyErr_SetString(n.blocked_error.ptr(), kBlockedTarget);
        co_return raised;
      }
      continue;
    }
    // An unparsable text, or one whose reading is ipaddress's to decide:
    // ipaddress reads it (and its error is chained below).
    nb::object address;
    try {
      address = n.ip_address.get()(address_text);
    } catch (nb::python_error& error) {
      if (!error.matches(PyExc_ValueError)) throw;
      raise_while_handling(error, n.blocked_error.get(),
                           format("url host resolved to an unparsable address: %S", address_text.ptr()), Chain::context);
    }
    if (is_blocked_ip(address)) {
      PyErr_SetString(n.blocked_error.ptr(), kBlockedTarget);
      co_return raised;
    }
  }
  if (PyErr_Occurred()) throw nb::python_error();
  co_return nb::none();
}

}  // namespace qb::egress_safety
