/*
 * Builds the one process-wide table of Python objects that the egress checks share, so that a
 * check need not repeat these imports. names() hands out a function-local static, which starts
 * without its objects, and init_names fills it in place. The module therefore calls init_names
 * before anything that reads the table.
 */
#include "egress_safety/names.hpp"

#include "core/errors.hpp"

namespace qb::egress_safety {

Names& names() {
  static Names instance;
  return instance;
}

void init_names(nb::module_& module) {
  Names& n = names();
  n.blocked_error = Immortal(new_exception(module, "SsrfBlockedError", PyExc_ValueError,
                                           "An outbound destination refused by the egress policy."));
  // Hosts are looked up here by exact match after lower-casing and the removal of trailing dots,
  // so an entry must have that form: "LOCALHOST." arrives as "localhost".
  nb::object blocked = nb::steal(PyFrozenSet_New(nb::make_tuple("localhost", "metadata", "metadata.google.internal").ptr()));
  if (!blocked) throw nb::python_error();
  n.blocked_hostnames = Immortal(blocked);
  n.urlsplit = Immortal(import_attr("urllib.parse", "urlsplit"));
  n.ip_address = Immortal(import_attr("ipaddress", "ip_address"));
  n.get_running_loop = Immortal(import_attr("asyncio", "get_running_loop"));
  n.gaierror = Immortal(import_attr("socket", "gaierror"));
  n.sock_stream = Immortal(import_attr("socket", "SOCK_STREAM"));
  n.hostname = interned("hostname");
  n.port = interned("port");
  n.scheme = interned("scheme");
  n.https = interned("https");
  n.ipv4_mapped = interned("ipv4_mapped");
  n.sixtofour = interned("sixtofour");
  n.getaddrinfo = interned("getaddrinfo");
  const char* classifications[] = {"is_loopback",  "is_private",  "is_link_local",
                                   "is_multicast", "is_reserved", "is_unspecified"};
  for (size_t i = 0; i < std::size(classifications); ++i) n.classifications[i] = interned(classifications[i]);
  // Both are compared with the str() of an address, so they must be spelled as ipaddress prints
  // them.
  n.metadata_v4 = interned("169.254.169.254");
  n.metadata_v6 = interned("fd00:ec2::254");
  n.shared_address_space = Immortal(import_attr("ipaddress", "ip_network")("100.64.0.0/10"));
  n.ipv4_address_class = Immortal(import_attr("ipaddress", "IPv4Address"));
  n.ipv6_address_class = Immortal(import_attr("ipaddress", "IPv6Address"));
  n.ip_field = interned("_ip");
  n.scope_id_field = interned("_scope_id");
}

}  // namespace qb::egress_safety
