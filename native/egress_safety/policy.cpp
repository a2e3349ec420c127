#include "egress_safety/policy.hpp"

#include "core/attributes.hpp"
#include "core/environment.hpp"
#include "core/log_safe_url.hpp"
#include "core/python.hpp"
#include "egress_safety/addresses.hpp"
#include "egress_safety/names.hpp"

namespace qb::egress_safety {

nb::str strip_trailing_dots(nb::str text) {
  PyObject* s = text.ptr();
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  Py_ssize_t end = PyUnicode_GET_LENGTH(s);
  while (end > 0 && PyUnicode_READ(kind, data, end - 1) == '.') --end;
  if (end == PyUnicode_GET_LENGTH(s)) return text;
  PyObject* stripped = PyUnicode_Substring(s, 0, end);
  if (!stripped) throw nb::python_error();
  return nb::steal<nb::str>(stripped);
}

nb::str with_trailing_dots(nb::str text, Py_ssize_t dots) {
  if (dots == 0) return text;
  PyObject* s = text.ptr();
  const Py_ssize_t length = PyUnicode_GET_LENGTH(s);
  nb::object extended = nb::steal(PyUnicode_New(length + dots, PyUnicode_MAX_CHAR_VALUE(s)));
  if (!extended) throw nb::python_error();
  if (PyUnicode_CopyCharacters(extended.ptr(), 0, s, 0, length) < 0) throw nb::python_error();
  if (PyUnicode_Fill(extended.ptr(), length, dots, '.') < 0) throw nb::python_error();
  return nb::borrow<nb::str>(extended);
}

namespace {

// One allowlist entry: trimmed (a no-op after splitting), lower-cased,
// without trailing dots.
nb::str allowlist_entry(nb::handle value, Py_ssize_t start, Py_ssize_t end) {
  nb::object part = nb::steal(PyUnicode_Substring(value.ptr(), start, end));
  if (!part) throw nb::python_error();
  return strip_trailing_dots(lower(part));
}

}  // namespace

namespace {

// The last allowlist read and the text it was parsed from: while the
// variable holds that very text (an unchanged environment value reads as
// the same object), the parsed set is the answer.
struct KeptAllowlist {
  PyObject* text = nullptr;  // owned; nullptr for an unset variable
  PyObject* hosts = nullptr;  // owned frozenset
};

KeptAllowlist& kept_allowlist() {
  static KeptAllowlist kept;
  return kept;
}

nb::object parse_allowed_hosts(const std::optional<nb::str>& value);

}  // namespace

nb::object load_rest_allowed_hosts() {
  std::optional<nb::str> value = env_get(kAllowedHostsEnv);
  KeptAllowlist& kept = kept_allowlist();
  PyObject* text = value ? value->ptr() : nullptr;
  if (kept.hosts && kept.text == text) return nb::borrow(kept.hosts);
  nb::object hosts = parse_allowed_hosts(value);
  // Strs and a frozenset of strs: releasing them runs no caller code.
  Py_XSETREF(kept.text, Py_XNewRef(text));
  Py_XSETREF(kept.hosts, Py_NewRef(hosts.ptr()));
  return hosts;
}

namespace {

nb::object parse_allowed_hosts(const std::optional<nb::str>& value) {
  nb::object entries = nb::steal(PySet_New(nullptr));
  if (!entries) throw nb::python_error();
  if (value && !is_blank(*value)) {
    // re.split(r"[\s,]+", value) without the empty parts: \s of a str pattern
    // is exactly the interpreter's Py_UNICODE_ISSPACE, as str.strip() uses.
    PyObject* s = value->ptr();
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(s);
    auto separator = [&](Py_ssize_t i) {
      const Py_UCS4 c = PyUnicode_READ(kind, data, i);
      return c == ',' || Py_UNICODE_ISSPACE(c);
    };
    Py_ssize_t i = 0;
    while (i < length) {
      while (i < length && separator(i)) ++i;
      const Py_ssize_t start = i;
      while (i < length && !separator(i)) ++i;
      if (i > start && PySet_Add(entries.ptr(), allowlist_entry(*value, start, i).ptr()) < 0) {
        throw nb::python_error();
      }
    }
  }
  PyObject* frozen = PyFrozenSet_New(entries.ptr());
  if (!frozen) throw nb::python_error();
  return nb::steal(frozen);
}

}  // namespace

bool rest_trust_env() { return env_flag(kTrustEnvEnv, {"1", "true", "yes"}); }

bool is_blocked_ip(nb::handle ip_obj) {
  if (std::optional<ParsedAddress> address = address_of(ip_obj)) return is_blocked_address(*address);
  return is_blocked_ip_by_properties(ip_obj);
}

namespace {

// The verdict on the address itself, without looking at what it embeds.
bool blocked_by_own_properties(nb::handle address) {
  const Names& n = names();
  for (const Immortal& classification : n.classifications) {
    if (truthy(address.attr(classification.get()))) return true;
  }
  const int shared = PySequence_Contains(n.shared_address_space.ptr(), address.ptr());
  if (shared < 0) throw nb::python_error();
  if (shared == 1) return true;
  nb::str text = to_str(address);
  return text.equal(n.metadata_v4.get()) || text.equal(n.metadata_v6.get());
}

}  // namespace

bool is_blocked_ip_by_properties(nb::handle ip_obj) {
  const Names& n = names();
  nb::object address = nb::borrow(ip_obj);
  nb::object mapped = getattr_or(address, n.ipv4_mapped.get(), nb::none());
  if (!mapped.is_none()) address = mapped;
  if (blocked_by_own_properties(address)) return true;
  // A 6to4 address reaches the IPv4 address it embeds; that address is
  // judged on its own properties only, so an odd subclass cannot make this
  // recurse.
  nb::object embedded = getattr_or(address, n.sixtofour.get(), nb::none());
  return !embedded.is_none() && blocked_by_own_properties(embedded);
}

namespace {

// A text without ":" that holds anything but ASCII digits and dots is neither
// an IPv6 address (at least two colons) nor an IPv4 one (decimal octets), so
// ipaddress.ip_address would refuse it.
bool cannot_be_ip_address(nb::handle text) {
  PyObject* s = text.ptr();
  if (!PyUnicode_Check(s)) return false;
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  const Py_ssize_t length = PyUnicode_GET_LENGTH(s);
  bool other = false;
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c == ':') return false;
    other |= !((c >= '0' && c <= '9') || c == '.');
  }
  return other;
}

}  // namespace

bool is_blocked_ip_literal(nb::handle host) {
  if (cannot_be_ip_address(host)) return false;
  bool decided = false;
  std::optional<ParsedAddress> parsed = parse_address(host, decided);
  if (decided) return parsed && is_blocked_address(*parsed);
  PyObject* address = PyObject_CallOneArg(names().ip_address.ptr(), host.ptr());
  if (!address) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
    PyErr_Clear();
    return false;
  }
  return is_blocked_ip(nb::steal(address));
}

NormalisedHost normalised_host(nb::handle split_url) {
  nb::object hostname = split_url.attr(names().hostname.get());
  if (hostname.is_none()) return {nb::str(""), 0};
  nb::str lowered = lower(strip(hostname));
  nb::str host = strip_trailing_dots(lowered);
  return {host, PyUnicode_GET_LENGTH(lowered.ptr()) - PyUnicode_GET_LENGTH(host.ptr())};
}

nb::str sanitize_url_for_log(nb::handle raw_url) { return log_safe_url(raw_url); }

}  // namespace qb::egress_safety
