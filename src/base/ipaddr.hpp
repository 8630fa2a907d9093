#pragma once
// IP addresses: parsing text to canonical form (as addresses are compared as text), a parsed
// form for range checks, and CIDR prefixes. Pure functions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace lf {

// A parsed IPv4 or IPv6 address. An IPv4-mapped IPv6 address is held as its IPv4 address, so
// one host has one form.
struct IPAddr {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first 4
  bool operator==(const IPAddr&) const = default;
};

// An address and the number of leading bits that must match it.
struct IPPrefix {
  IPAddr base;
  int bits = 0;
};

// nullopt when the text is no IPv4 or IPv6 address (zone suffixes are not accepted).
std::optional<IPAddr> parseIP(std::string_view text);
// The address of an AF_INET or AF_INET6 socket address of `len` bytes; nullopt otherwise.
std::optional<IPAddr> ipFromSockaddr(const sockaddr* sa, size_t len);
// The IPv4 address of an IPv4-mapped IPv6 one (::ffff:a.b.c.d); any other address unchanged.
IPAddr unmapIP(IPAddr ip);
// Dotted IPv4 or the shortest IPv6 form.
std::string ipText(const IPAddr& ip);

// "address/prefix" with a prefix length that fits the address family as written (an
// IPv4-mapped address keeps its IPv6 family here).
std::optional<IPPrefix> parseCIDR(std::string_view text);
// True when the address has the prefix's family and its first `bits` bits.
bool prefixContains(const IPPrefix& prefix, const IPAddr& ip);

// The canonical text of an IPv4 or IPv6 address: IPv4-mapped IPv6 becomes dotted IPv4 and IPv6
// is written in its shortest form. nullopt when the text is no address.
std::optional<std::string> canonicalIP(std::string_view text);
// True for 0.0.0.0 and :: (in any spelling).
bool isUnspecifiedIP(std::string_view text);
// "address/prefix" with a prefix length that fits the address family.
bool isCIDR(std::string_view text);

}  // namespace lf
