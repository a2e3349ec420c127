// IP addresses classified as the ipaddress module classifies them, without
// building its objects: the egress check's hot path.
//
// The special ranges are read from the ipaddress module of the running
// interpreter when the module loads (they differ between Python releases),
// and the native answers are checked against ipaddress's own properties at
// the edges of every range before they are used. Where they would differ
// anywhere, or the module's tables are not where they are looked for, every
// address takes the ipaddress path instead.
#pragma once

#include <cstdint>
#include <optional>

#include <nanobind/nanobind.h>

namespace qb::egress_safety {
namespace nb = nanobind;

struct Ipv6Bits {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  friend bool operator==(const Ipv6Bits&, const Ipv6Bits&) = default;
};

// A parsed address: its version and bits, and whether it carries a zone.
struct ParsedAddress {
  bool is_v6 = false;
  std::uint32_t v4 = 0;
  Ipv6Bits v6;
  bool scoped = false;
};

// Reads the ranges and checks them; called once when the module loads.
void init_address_tables();

// Whether the native classification is in use on this interpreter.
bool native_classification_ready();

// ipaddress.ip_address(text) for the texts whose answer is certain here
// (exact str: dotted quads, hex-and-colon IPv6): the address, or
// std::nullopt when ipaddress would refuse the text. Any other text is
// undecided (`decided` false) and goes to ipaddress.
std::optional<ParsedAddress> parse_address(nb::handle text, bool& decided);

// The address of an exact ipaddress.IPv4Address / IPv6Address object, or
// nothing for any other object (a subclass may answer differently).
std::optional<ParsedAddress> address_of(nb::handle ip_object);

// The egress verdict on an address: loopback, private, link-local,
// multicast, reserved, unspecified, the shared address space or a metadata
// service (an IPv4-mapped IPv6 address judged as its IPv4 address, a 6to4
// address refused also when the IPv4 address it embeds is).
bool is_blocked_address(const ParsedAddress& address);

}  // namespace qb::egress_safety
