/*
 * Rebuilds a URL from the parts that urlsplit finds, keeping only those fit to show, and turns an
 * ordinary failure on the way into a fixed placeholder.
 */
#include "core/log_safe_url.hpp"

#include "core/python.hpp"

namespace qb {

namespace {

struct UrlNames {
  Immortal urlsplit, urlunsplit, hostname, port, scheme, path;
};

// Filled under the GIL, without a C++ static guard (see python.cpp).
const UrlNames& url_names() {
  static UrlNames names;
  if (!names.urlsplit) {
    // Filled aside and copied at the end, so a failed import leaves `names` empty and the next
    // call tries again.
    UrlNames filled;
    filled.urlunsplit = Immortal(import_attr("urllib.parse", "urlunsplit"));
    filled.hostname = interned("hostname");
    filled.port = interned("port");
    filled.scheme = interned("scheme");
    filled.path = interned("path");
    filled.urlsplit = Immortal(import_attr("urllib.parse", "urlsplit"));
    names = filled;
  }
  return names;
}

}  // namespace

nb::str log_safe_url(nb::handle raw_url) {
  try {
    const UrlNames& n = url_names();
    nb::object parts = n.urlsplit.get()(raw_url);
    nb::object hostname = parts.attr(n.hostname.get());
    nb::object host = hostname.is_none() ? nb::str("") : hostname;
    // urlsplit gives an IPv6 host without its brackets. Host ::1 with port 8080 would read
    // ::1:8080, so it becomes [::1]:8080.
    if (truthy(host.attr("__contains__")(":")) && !truthy(host.attr("startswith")("["))) {
      host = format("[%S]", host.ptr());
    }
    // Reading the port can itself raise, for one that is not a number or is above 65535.
    nb::object port = parts.attr(n.port.get());
    nb::object netloc = port.is_none() ? host : format("%S:%S", host.ptr(), port.ptr());
    return nb::borrow<nb::str>(
        n.urlunsplit.get()(nb::make_tuple(parts.attr(n.scheme.get()), netloc, parts.attr(n.path.get()), "", "")));
  } catch (nb::python_error& error) {
    // KeyboardInterrupt and SystemExit are not Exceptions and must go on to the caller.
    if (!error.matches(PyExc_Exception)) throw;
    return nb::str("<invalid-url>");
  }
}

}  // namespace qb
