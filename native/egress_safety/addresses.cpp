/*
 * Decides whether an IP address lies in a blocked range by masking integers, with tables copied
 * out of Python's ipaddress module. init_address_tables fills one shared record and marks it ready
 * only if its verdicts match the property-based check at a set of edge points. parse_address and
 * address_of test that flag and give no address while it is false. is_blocked_address does not
 * test it, which lets the self-check call it early, so other callers should pass it addresses
 * obtained from those two functions.
 */
#include "egress_safety/addresses.hpp"

#include <string_view>
#include <vector>

#include "core/attributes.hpp"
#include "core/python.hpp"
#include "egress_safety/names.hpp"
#include "egress_safety/policy.hpp"

namespace qb::egress_safety {

namespace {

struct Network4 {
  std::uint32_t network = 0, mask = 0;
  bool contains(std::uint32_t ip) const { return (ip & mask) == network; }
};

struct Network6 {
  Ipv6Bits network, mask;
  bool contains(const Ipv6Bits& ip) const {
    return (ip.high & mask.high) == network.high && (ip.low & mask.low) == network.low;
  }
};

template <typename Network, typename Address>
bool in_any(const std::vector<Network>& networks, const Address& ip) {
  for (const Network& network : networks) {
    if (network.contains(ip)) return true;
  }
  return false;
}

constexpr std::uint32_t kMetadataV4 = 0xA9FEA9FE;  // 169.254.169.254
constexpr Ipv6Bits kMetadataV6{0xFD00'0EC2'0000'0000ULL, 0x254};  // fd00:ec2::254
constexpr std::uint64_t k6to4Prefix = 0x2002;  // 2002::/16

// The ranges behind each property of ipaddress, as its tables hold them.
struct Tables {
  bool ready = false;
  // is_loopback, is_link_local, is_multicast, is_reserved, and the shared
  // address space: each a plain membership.
  std::vector<Network4> v4_member;
  // is_private: in one of the private networks and in none of the exceptions.
  std::vector<Network4> v4_private, v4_private_exceptions;
  std::uint32_t v4_unspecified = 0;
  // is_link_local, is_multicast, is_reserved (loopback and unspecified are
  // the addresses 1 and 0).
  std::vector<Network6> v6_member;
  std::vector<Network6> v6_private, v6_private_exceptions;
};

// Readers take no lock, so the record must not change once lookups have begun.
Tables& tables() {
  static Tables instance;
  return instance;
}

// Exceptions lift the private rule alone. An address in v4_member, the unspecified one and the
// metadata one are blocked before the exceptions are looked at.
bool blocked_v4(const Tables& t, std::uint32_t ip) {
  if (in_any(t.v4_member, ip) || ip == t.v4_unspecified || ip == kMetadataV4) return true;
  return in_any(t.v4_private, ip) && !in_any(t.v4_private_exceptions, ip);
}

// A zone affects just the last test, the exact match on the metadata address; range membership
// looks at the bits alone.
bool blocked_v6(const Tables& t, const Ipv6Bits& ip, bool scoped) {
  if (ip.high == 0 && ip.low <= 1) return true;  // unspecified, loopback
  if (in_any(t.v6_member, ip)) return true;
  if (in_any(t.v6_private, ip) && !in_any(t.v6_private_exceptions, ip)) return true;
  return !scoped && ip == kMetadataV6;
}

// --- reading ipaddress's tables ----------------------------------------------------

Ipv6Bits bits_of(nb::handle integer) {
  // Splits a 128-bit Python int into two words. The shift yields the high one; the Mask conversion
  // yields the value modulo 2**64, where the plain conversion would raise OverflowError for a
  // wider number.
  nb::object high = nb::steal(PyNumber_Rshift(integer.ptr(), nb::int_(64).ptr()));
  if (!high.is_valid()) throw nb::python_error();
  Ipv6Bits bits{PyLong_AsUnsignedLongLong(high.ptr()), PyLong_AsUnsignedLongLongMask(integer.ptr())};
  // A failed conversion returns all ones, which is also the real high word of a /64 netmask, so
  // the error indicator decides and not the value.
  if (PyErr_Occurred()) throw nb::python_error();
  return bits;
}

std::uint32_t v4_of(nb::handle integer) {
  const unsigned long value = PyLong_AsUnsignedLong(integer.ptr());
  if (PyErr_Occurred()) throw nb::python_error();
  // unsigned long can be 64 bits wide; the cast keeps the low 32, which hold a whole IPv4 address.
  return static_cast<std::uint32_t>(value);
}

nb::object ip_int(nb::handle address) { return address.attr("_ip"); }

Network4 network4(nb::handle network) {
  return {v4_of(ip_int(network.attr("network_address"))), v4_of(ip_int(network.attr("netmask")))};
}

Network6 network6(nb::handle network) {
  return {bits_of(ip_int(network.attr("network_address"))), bits_of(ip_int(network.attr("netmask")))};
}

// The empty default makes a table that is absent from _constants count as having no networks. The
// direct attr() reads in read_tables raise AttributeError instead, which turns the native path
// off.
template <typename Read>
auto networks_of(nb::handle constants, const char* name, Read read) {
  std::vector<decltype(read(nb::handle()))> networks;
  nb::object listed = getattr_or(constants, nb::str(name), nb::tuple());
  for (nb::handle network : listed) networks.push_back(read(network));
  return networks;
}

// The member vectors are appended to, so this expects a fresh Tables; a second run would duplicate
// their entries. names() must already provide the shared address space.
void read_tables(Tables& t) {
  nb::object c4 = import_attr("ipaddress", "IPv4Address").attr("_constants");
  for (const char* name : {"_loopback_network", "_linklocal_network", "_multicast_network", "_reserved_network"}) {
    t.v4_member.push_back(network4(c4.attr(name)));
  }
  t.v4_member.push_back(network4(names().shared_address_space.get()));
  t.v4_private = networks_of(c4, "_private_networks", network4);
  t.v4_private_exceptions = networks_of(c4, "_private_networks_exceptions", network4);
  t.v4_unspecified = v4_of(ip_int(c4.attr("_unspecified_address")));

  nb::object c6 = import_attr("ipaddress", "IPv6Address").attr("_constants");
  for (const char* name : {"_linklocal_network", "_multicast_network"}) t.v6_member.push_back(network6(c6.attr(name)));
  for (const Network6& network : networks_of(c6, "_reserved_networks", network6)) t.v6_member.push_back(network);
  t.v6_private = networks_of(c6, "_private_networks", network6);
  t.v6_private_exceptions = networks_of(c6, "_private_networks_exceptions", network6);
}

// --- checking them against ipaddress -------------------------------------------------

Ipv6Bits plus(Ipv6Bits bits, int delta) {
  // The sign of delta picks the direction and the step is one. Adding to {0, all ones} wraps low
  // to 0 and carries, giving {1, 0}; the borrow tests low before decrementing it, so {1, 0} goes
  // back to {0, all ones}.
  if (delta > 0) {
    if (++bits.low == 0) ++bits.high;
  } else if (delta < 0) {
    if (bits.low-- == 0) --bits.high;
  }
  return bits;
}

// The inverse of bits_of. It names the IPv6 class directly because ipaddress.ip_address would read
// a small integer as IPv4: {0, 1} must become ::1, not 0.0.0.1.
nb::object v6_object(const Ipv6Bits& bits) {
  nb::object high = nb::steal(PyLong_FromUnsignedLongLong(bits.high));
  nb::object shifted = nb::steal(PyNumber_Lshift(high.ptr(), nb::int_(64).ptr()));
  nb::object low = nb::steal(PyLong_FromUnsignedLongLong(bits.low));
  if (!shifted.is_valid() || !low.is_valid()) throw nb::python_error();
  nb::object value = nb::steal(PyNumber_Or(shifted.ptr(), low.ptr()));
  if (!value.is_valid()) throw nb::python_error();
  return import_attr("ipaddress", "IPv6Address")(value);
}

// Every edge of every range, and one step past it, judged both ways.
bool agrees_with_ipaddress(const Tables& t) {
  nb::object v4_class = import_attr("ipaddress", "IPv4Address");
  std::vector<std::uint32_t> v4_points{0, 1, 0xFFFFFFFF, kMetadataV4, t.v4_unspecified};
  auto add_v4 = [&](const Network4& n) {
    const std::uint32_t first = n.network, last = n.network | ~n.mask;
    for (std::uint32_t p : {first, last}) v4_points.push_back(p);
    if (first > 0) v4_points.push_back(first - 1);
    if (last < 0xFFFFFFFF) v4_points.push_back(last + 1);
  };
  for (const auto* list : {&t.v4_member, &t.v4_private, &t.v4_private_exceptions}) {
    for (const Network4& n : *list) add_v4(n);
  }
  for (std::uint32_t point : v4_points) {
    if (blocked_v4(t, point) != is_blocked_ip_by_properties(v4_class(point))) return false;
  }

  std::vector<Ipv6Bits> v6_points{{0, 0}, {0, 1}, {0, 2}, {~0ULL, ~0ULL}, kMetadataV6,
                                  {0, 0x0000FFFF00000000ULL}, {0, 0x0000FFFFFFFFFFFFULL}};
  auto add_v6 = [&](const Network6& n) {
    const Ipv6Bits first = n.network, last{n.network.high | ~n.mask.high, n.network.low | ~n.mask.low};
    v6_points.push_back(first);
    v6_points.push_back(last);
    if (!(first == Ipv6Bits{0, 0})) v6_points.push_back(plus(first, -1));
    if (!(last == Ipv6Bits{~0ULL, ~0ULL})) v6_points.push_back(plus(last, +1));
  };
  for (const auto* list : {&t.v6_member, &t.v6_private, &t.v6_private_exceptions}) {
    for (const Network6& n : *list) add_v6(n);
  }
  // 6to4 around each IPv4 edge, and the edges of 2002::/16 itself.
  for (std::uint32_t point : v4_points) {
    v6_points.push_back({(k6to4Prefix << 48) | (std::uint64_t{point} << 16), 1});
  }
  add_v6(Network6{{k6to4Prefix << 48, 0}, {0xFFFFULL << 48, 0}});
  for (const Ipv6Bits& point : v6_points) {
    // Going through is_blocked_address also covers the mapped and 6to4 steps. That function reads
    // tables() and not t, so t has to be the shared instance, as it is when init_address_tables
    // calls this.
    if (is_blocked_address(ParsedAddress{true, 0, point, false}) != is_blocked_ip_by_properties(v6_object(point))) {
      return false;
    }
  }
  return true;
}

// --- parsing texts as ipaddress does ------------------------------------------------

class Text {
 public:
  // Borrows the str's buffer without holding a reference, so the str must outlive this view.
  // Indexing does no bounds check.
  explicit Text(PyObject* s) : kind_(PyUnicode_KIND(s)), data_(PyUnicode_DATA(s)), size_(PyUnicode_GET_LENGTH(s)) {}
  Py_ssize_t size() const { return size_; }
  Py_UCS4 operator[](Py_ssize_t i) const { return PyUnicode_READ(kind_, data_, i); }

 private:
  int kind_;
  const void* data_;
  Py_ssize_t size_;
};

// ASCII digits alone count. Digits of other scripts get -1 from hex_value, so parse_address leaves
// such text undecided.
bool is_digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }
int hex_value(Py_UCS4 c) {
  if (is_digit(c)) return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// IPv4Address._ip_int_from_string on a text of ASCII digits and dots.
std::optional<std::uint32_t> parse_v4(const Text& text) {
  std::uint32_t value = 0;
  int octets = 0;
  Py_ssize_t start = 0;
  // The loop runs one past the last character so that the end of the text closes the final octet
  // as a dot would.
  for (Py_ssize_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '.') continue;
    const Py_ssize_t length = i - start;
    // Checking the length before the arithmetic keeps an octet at 999 or less, so it cannot
    // overflow before the 255 test. Empty parts, as in 1..2.3, stop here too.
    if (length == 0 || length > 3 || ++octets > 4) return std::nullopt;
    if (length > 1 && text[start] == '0') return std::nullopt;  // leading zeros
    std::uint32_t octet = 0;
    for (Py_ssize_t j = start; j < i; ++j) octet = octet * 10 + (text[j] - '0');
    if (octet > 255) return std::nullopt;
    value = (value << 8) | octet;
    start = i + 1;
  }
  if (octets != 4) return std::nullopt;
  return value;
}

// IPv6Address._ip_int_from_string on a text of hex digits and colons.
std::optional<Ipv6Bits> parse_v6(const Text& text) {
  constexpr int kHextets = 8;
  struct Part {
    Py_ssize_t start, length;
  };
  Part parts[kHextets + 2];
  int count = 0;
  Py_ssize_t start = 0;
  for (Py_ssize_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ':') continue;
    // Nine parts are allowed because a '::' at either end adds two empty ones: 1:2:3:4:5:6:7::
    // splits into seven groups and two empties. Stopping here also keeps count within the array.
    if (count == kHextets + 1) return std::nullopt;  // more than 8 colons
    parts[count++] = {start, i - start};
    start = i + 1;
  }
  if (count < 3) return std::nullopt;
  int skip = -1;
  // Just the inner parts can mark the gap; an empty first or last part is judged below. ::1 splits
  // into two empty parts and 1, so skip is 1.
  for (int i = 1; i < count - 1; ++i) {
    if (parts[i].length == 0) {
      if (skip >= 0) return std::nullopt;  // more than one '::'
      skip = i;
    }
  }
  int high_parts, low_parts, skipped;
  if (skip >= 0) {
    high_parts = skip;
    low_parts = count - skip - 1;
    // An empty first part is valid only as half of a leading '::'. For ::1 high_parts drops from 1
    // to 0 and passes; for :1::2 it drops from 2 to 1 and the text is refused. The next line
    // mirrors this for the end.
    if (parts[0].length == 0 && --high_parts) return std::nullopt;
    if (parts[count - 1].length == 0 && --low_parts) return std::nullopt;
    skipped = kHextets - (high_parts + low_parts);
    // A '::' must stand for at least one group, so 1:2:3:4::5:6:7:8 is refused, with eight groups
    // already written.
    if (skipped < 1) return std::nullopt;
  } else {
    if (count != kHextets || parts[0].length == 0 || parts[count - 1].length == 0) return std::nullopt;
    high_parts = count;
    low_parts = 0;
    skipped = 0;
  }
  std::uint16_t hextets[kHextets] = {};
  auto hextet = [&](const Part& part, std::uint16_t& out) {
    // Four hex digits at most keep the value within 16 bits, so the cast below loses nothing. The
    // digits need no check because parse_address has already turned away other characters.
    if (part.length == 0 || part.length > 4) return false;
    unsigned value = 0;
    for (Py_ssize_t j = part.start; j < part.start + part.length; ++j) value = value * 16 + hex_value(text[j]);
    out = static_cast<std::uint16_t>(value);
    return true;
  };
  for (int i = 0; i < high_parts; ++i) {
    if (!hextet(parts[i], hextets[i])) return std::nullopt;
  }
  for (int i = 0; i < low_parts; ++i) {
    // Groups after the gap are aligned to the right end: 1::2 puts 1 in hextets[0] and 2 in
    // hextets[7], and the zero initializer fills the rest.
    if (!hextet(parts[count - low_parts + i], hextets[kHextets - low_parts + i])) return std::nullopt;
  }
  Ipv6Bits bits;
  for (int i = 0; i < 4; ++i) bits.high = (bits.high << 16) | hextets[i];
  for (int i = 4; i < 8; ++i) bits.low = (bits.low << 16) | hextets[i];
  return bits;
}

}  // namespace

void init_address_tables() {
  Tables& t = tables();
  try {
    read_tables(t);
    // Set after both steps have finished, so a disagreement leaves the tables filled but out of
    // use.
    t.ready = agrees_with_ipaddress(t);
  } catch (nb::python_error& error) {
    // Tables elsewhere than this interpreter keeps them: ipaddress decides.
    if (!error.matches(PyExc_AttributeError) && !error.matches(PyExc_TypeError)) throw;
    t.ready = false;
  }
}

bool native_classification_ready() { return tables().ready; }

std::optional<ParsedAddress> parse_address(nb::handle text, bool& decided) {
  decided = false;
  // A str subclass is left undecided, as is all text while the tables are not ready.
  if (!tables().ready || !PyUnicode_CheckExact(text.ptr())) return std::nullopt;
  const Text chars(text.ptr());
  bool colon = false, hex_letter = false;
  for (Py_ssize_t i = 0; i < chars.size(); ++i) {
    const Py_UCS4 c = chars[i];
    if (c == ':') colon = true;
    else if (!is_digit(c) && c != '.') {
      if (hex_value(c) < 0) return std::nullopt;  // a zone, a prefix, anything else: ipaddress decides
      hex_letter = true;
    }
  }
  if (!colon) {
    // Digits and dots only: an IPv4 text, or one ip_address refuses. A hex
    // letter without a colon is refused by both versions too.
    decided = true;
    // Already marked as decided, so an empty text or one like abc counts as refused and not as
    // unknown.
    if (hex_letter || chars.size() == 0) return std::nullopt;
    std::optional<std::uint32_t> v4 = parse_v4(chars);
    if (!v4) return std::nullopt;
    return ParsedAddress{false, *v4, {}, false};
  }
  for (Py_ssize_t i = 0; i < chars.size(); ++i) {
    if (chars[i] == '.') return std::nullopt;  // an IPv4 suffix: ipaddress decides
  }
  decided = true;
  std::optional<Ipv6Bits> v6 = parse_v6(chars);
  if (!v6) return std::nullopt;
  return ParsedAddress{true, 0, *v6, false};
}

std::optional<ParsedAddress> address_of(nb::handle ip_object) {
  if (!tables().ready) return std::nullopt;
  const Names& n = names();
  PyTypeObject* type = Py_TYPE(ip_object.ptr());
  if (type == reinterpret_cast<PyTypeObject*>(n.ipv4_address_class.ptr())) {
    return ParsedAddress{false, v4_of(ip_object.attr(n.ip_field.get())), {}, false};
  }
  if (type == reinterpret_cast<PyTypeObject*>(n.ipv6_address_class.ptr())) {
    const Ipv6Bits bits = bits_of(ip_object.attr(n.ip_field.get()));
    // Zones enter through here alone, since parse_address leaves text containing '%' undecided.
    const bool scoped = !ip_object.attr(n.scope_id_field.get()).is_none();
    return ParsedAddress{true, 0, bits, scoped};
  }
  return std::nullopt;
}

bool is_blocked_address(const ParsedAddress& address) {
  const Tables& t = tables();
  if (!address.is_v6) return blocked_v4(t, address.v4);
  // ipv4_mapped: ::ffff:a.b.c.d is judged as a.b.c.d.
  if (address.v6.high == 0 && (address.v6.low >> 32) == 0xFFFF) {
    return blocked_v4(t, static_cast<std::uint32_t>(address.v6.low));
  }
  // sixtofour: a relay delivers 2002:aabb:ccdd::/48 to a.b.c.d (bits 16..48),
  // which ipaddress calls global whatever it embeds.
  if ((address.v6.high >> 48) == k6to4Prefix && blocked_v4(t, static_cast<std::uint32_t>(address.v6.high >> 16))) {
    // In 2002:7f00:1::, shifting high right by 16 and keeping 32 bits gives 0x7F000001, which is
    // 127.0.0.1. An embedded address that is not blocked does not clear the whole: the IPv6 ranges
    // below still apply.
    return true;
  }
  return blocked_v6(t, address.v6, address.scoped);
}

}  // namespace qb::egress_safety
