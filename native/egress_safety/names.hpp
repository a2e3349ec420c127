// Interned keys and cached callables of quorbin_runtime.egress_safety.
#pragma once

#include <nanobind/nanobind.h>

#include "core/python.hpp"

namespace qb::egress_safety {

inline constexpr const char* kAllowedHostsEnv = "QB_REST_ALLOWED_HOSTS";
inline constexpr const char* kTrustEnvEnv = "QB_REST_TRUST_ENV";

struct Names {
  Immortal blocked_error;      // SsrfBlockedError
  Immortal blocked_hostnames;  // frozenset of host names refused whatever they resolve to
  Immortal urlsplit;
  Immortal ip_address;
  Immortal get_running_loop;
  Immortal gaierror;
  Immortal sock_stream;
  Immortal hostname;
  Immortal port;
  Immortal scheme;
  Immortal https;
  Immortal ipv4_mapped;
  Immortal sixtofour;
  Immortal getaddrinfo;
  // is_loopback, is_private, is_link_local, is_multicast, is_reserved,
  // is_unspecified: tested in this order.
  Immortal classifications[6];
  Immortal metadata_v4;  // "169.254.169.254"
  Immortal metadata_v6;  // "fd00:ec2::254"
  // 100.64.0.0/10, the shared address space of carrier-grade NAT: neither
  // private nor global to ipaddress, yet internal to the providers and
  // overlay networks that use it (a cloud's metadata service among them).
  Immortal shared_address_space;
  Immortal ipv4_address_class;  // ipaddress.IPv4Address
  Immortal ipv6_address_class;  // ipaddress.IPv6Address
  Immortal ip_field;            // "_ip"
  Immortal scope_id_field;      // "_scope_id"
};

Names& names();

// Fills names(); called once when the module loads.
void init_names(nb::module_& module);

}  // namespace qb::egress_safety
