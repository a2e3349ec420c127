/*
 * Reads an http(s) URL in one pass of narrowing string views over the str's own buffer, so only
 * the final host allocates a Python object. Each step either narrows the view or gives up with
 * nullopt, which means "undecided", not "refused": assert_safe_destination then calls urlsplit. A
 * Python exception leaves here only when creating the host str fails.
 */
#include "egress_safety/urls.hpp"

#include <string_view>

namespace qb::egress_safety {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// `lowered` must already be lower case, since only `text` is folded.
bool equals_ignoring_case(std::string_view text, std::string_view lowered) {
  if (text.size() != lowered.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_lower(text[i]) != lowered[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<PlainUrl> split_plain_url(nb::handle url) {
  PyObject* s = url.ptr();
  // The exact type check comes first because the ASCII macro may only be applied to a str; None
  // stops here.
  if (!PyUnicode_CheckExact(s) || !PyUnicode_IS_COMPACT_ASCII(s)) return std::nullopt;
  const std::string_view text(static_cast<const char*>(PyUnicode_DATA(s)),
                              static_cast<std::size_t>(PyUnicode_GET_LENGTH(s)));
  // Nothing urlsplit would strip (C0 controls, space) or remove (tab, CR, LF).
  for (char c : text) {
    if (c < 0x21 || c > 0x7E) return std::nullopt;
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = text.substr(0, colon);
  const bool https = equals_ignoring_case(scheme, "https");
  if (!https && !equals_ignoring_case(scheme, "http")) return std::nullopt;
  if (text.substr(colon + 1, 2) != "//") return std::nullopt;

  const std::size_t start = colon + 3;
  // Without a path, query or fragment the search gives npos, which is clamped to the end of the
  // text.
  const std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
  const std::string_view netloc = text.substr(start, end - start);
  // User info is covered too, so "u%40x@host" is left to urlsplit.
  if (netloc.find_first_of("[]%") != std::string_view::npos) return std::nullopt;
  // netloc.rpartition('@'), then hostinfo.partition(':').
  const std::size_t at = netloc.rfind('@');
  const std::string_view hostinfo = at == std::string_view::npos ? netloc : netloc.substr(at + 1);
  const std::size_t port_colon = hostinfo.find(':');
  std::string_view hostname = hostinfo.substr(0, port_colon);
  const std::string_view port_text =
      port_colon == std::string_view::npos ? std::string_view() : hostinfo.substr(port_colon + 1);

  long port = 0;
  if (!port_text.empty()) {
    // Digits in range are read alike by every urlsplit; anything else is
    // left to it (and to its errors).
    if (port_text.size() > 5) return std::nullopt;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + (c - '0');
    }
    if (port > 65535) return std::nullopt;
  }

  // Counted before trimming: "API.example.." gives "api.example" and 2 trailing dots.
  const std::size_t written = hostname.size();
  while (!hostname.empty() && hostname.back() == '.') hostname.remove_suffix(1);
  char lowered[256];
  if (hostname.size() > sizeof lowered) return std::nullopt;
  for (std::size_t i = 0; i < hostname.size(); ++i) lowered[i] = ascii_lower(hostname[i]);
  // An empty hostname gives an empty str, which the caller refuses as missing.
  PyObject* host = PyUnicode_FromStringAndSize(lowered, static_cast<Py_ssize_t>(hostname.size()));
  if (!host) throw nb::python_error();
  return PlainUrl{nb::steal<nb::str>(host), static_cast<Py_ssize_t>(written - hostname.size()), port, https};
}

}  // namespace qb::egress_safety
