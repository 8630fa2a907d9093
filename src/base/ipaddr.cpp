/*
 * Converts IP addresses between text, socket addresses and a fixed 16-byte form, and tests them
 * against CIDR prefixes. Single addresses pass through unmapIP, so an IPv4 host has one form
 * however it was written, and comparing bytes is enough. parseCIDR skips that step, since a prefix
 * length counts bits of the family as written.
 */
#include "base/ipaddr.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace lf {

namespace {

// The address in the family it is written in, without reducing IPv4-mapped forms.
std::optional<IPAddr> parseAsWritten(std::string_view text) {
  // The longest IPv6 text has 45 characters, so this bound refuses no valid address and only
  // limits the copy.
  if (text.empty() || text.size() > 64) {
    return std::nullopt;
  }
  std::string s(text);
  IPAddr p;
  if (inet_pton(AF_INET, s.c_str(), p.bytes.data()) == 1) {
    p.v4 = true;
    return p;
  }
  if (inet_pton(AF_INET6, s.c_str(), p.bytes.data()) == 1) {
    return p;
  }
  return std::nullopt;
}

}  // namespace

IPAddr unmapIP(IPAddr p) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!p.v4 && std::memcmp(p.bytes.data(), kMapped, 12) == 0) {
    std::memmove(p.bytes.data(), p.bytes.data() + 12, 4);
    std::fill(p.bytes.begin() + 4, p.bytes.end(), uint8_t{0});
    p.v4 = true;
  }
  return p;
}

std::optional<IPAddr> parseIP(std::string_view text) {
  auto p = parseAsWritten(text);
  if (!p) {
    return std::nullopt;
  }
  return unmapIP(*p);
}

std::optional<IPAddr> ipFromSockaddr(const sockaddr* sa, size_t len) {
  IPAddr p;
  if (sa == nullptr || len < sizeof(sa_family_t)) {
    return std::nullopt;
  }
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    std::memcpy(p.bytes.data(), &in.sin_addr, 4);
    p.v4 = true;
    return p;
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    std::memcpy(p.bytes.data(), &in6.sin6_addr, 16);
    return unmapIP(p);
  }
  return std::nullopt;
}

std::string ipText(const IPAddr& ip) {
  char buf[INET6_ADDRSTRLEN];
  if (inet_ntop(ip.v4 ? AF_INET : AF_INET6, ip.bytes.data(), buf, sizeof buf) == nullptr) {
    return {};
  }
  return std::string(buf);
}

std::optional<IPPrefix> parseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  auto base = parseAsWritten(text.substr(0, slash));
  std::string_view bits = text.substr(slash + 1);
  // A leading zero is refused, as in "/08", while "/0" alone is a valid length.
  if (!base || bits.empty() || (bits.size() > 1 && bits[0] == '0')) {
    return std::nullopt;
  }
  int n = -1;
  auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
  // from_chars stops at the first character that is no digit, so the end check refuses "8x". It
  // does read a minus sign, hence the test for n below zero.
  if (ec != std::errc() || end != bits.data() + bits.size() || n < 0 || n > (base->v4 ? 32 : 128)) {
    return std::nullopt;
  }
  return IPPrefix{*base, n};
}

bool prefixContains(const IPPrefix& prefix, const IPAddr& ip) {
  if (prefix.base.v4 != ip.v4) {
    return false;
  }
  size_t whole = static_cast<size_t>(prefix.bits) / 8;
  if (std::memcmp(prefix.base.bytes.data(), ip.bytes.data(), whole) != 0) {
    return false;
  }
  int rest = prefix.bits % 8;
  // Needed before the next byte is read: for /128, whole is 16, one past the end of the array.
  if (rest == 0) {
    return true;
  }
  auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (prefix.base.bytes[whole] & mask) == (ip.bytes[whole] & mask);
}

std::optional<std::string> canonicalIP(std::string_view text) {
  auto p = parseIP(text);
  if (!p) {
    return std::nullopt;
  }
  return ipText(*p);
}

bool isUnspecifiedIP(std::string_view text) {
  auto p = parseIP(text);
  // The bytes after an IPv4 address are zero, so one test serves both families.
  return p && std::all_of(p->bytes.begin(), p->bytes.end(), [](uint8_t b) { return b == 0; });
}

bool isCIDR(std::string_view text) { return parseCIDR(text).has_value(); }

}  // namespace lf
