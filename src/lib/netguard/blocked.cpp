#include <algorithm>
#include <cstdlib>

#include "lib/netguard/netguard.hpp"

namespace lf::netguard {

namespace {

// Every range a guarded request refuses.
constexpr std::string_view kBlockedRanges[] = {
    "127.0.0.0/8",    "::1/128",                                      // loopback
    "10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16", "fc00::/7",  // private networks
    "169.254.0.0/16", "fe80::/10",                                    // link-local unicast
    "224.0.0.0/24",   "ff02::/16",                                    // link-local multicast
    "224.0.0.0/4",    "ff00::/8",                                     // multicast
    "0.0.0.0/32",     "::/128",                                       // unspecified
    "0.0.0.0/8",                                                      // the current network
    "100.64.0.0/10",  // carrier-grade NAT shared space
    "192.0.0.0/24",   // IETF protocol assignments
    "198.18.0.0/15",  // benchmarking
    "240.0.0.0/4",    // reserved, with limited broadcast
    "64:ff9b::/96",   // NAT64 well-known prefix
    "2001:db8::/32",  // documentation
};

std::vector<IPPrefix> parseRanges() {
  std::vector<IPPrefix> out;
  for (std::string_view text : kBlockedRanges) {
    auto p = parseCIDR(text);
    if (!p) {
      std::abort();  // the table above is fixed; a bad row is a build mistake
    }
    out.push_back(*p);
  }
  return out;
}

bool inRanges(const IPAddr& addr) {
  static const std::vector<IPPrefix> ranges = parseRanges();
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const IPPrefix& range) { return prefixContains(range, addr); });
}

IPAddr v4At(const IPAddr& ip, size_t offset, uint8_t mask = 0) {
  IPAddr out;
  out.v4 = true;
  for (size_t i = 0; i < 4; ++i) {
    out.bytes[i] = ip.bytes[offset + i] ^ mask;
  }
  return out;
}

// The IPv4 addresses an IPv6 address hands its packets to through a relay or the host's own
// tunnel. NAT64 (64:ff9b::/96) needs no entry here: the whole prefix is in the table.
std::vector<IPAddr> embeddedIPv4(const IPAddr& ip) {
  const auto& b = ip.bytes;
  if (std::all_of(b.begin(), b.begin() + 12, [](uint8_t x) { return x == 0; })) {
    return {v4At(ip, 12)};  // IPv4-compatible, ::a.b.c.d
  }
  if (b[0] == 0x20 && b[1] == 0x02) {
    return {v4At(ip, 2)};  // 6to4, 2002:aabb:ccdd::/48
  }
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) {
    // Teredo, 2001::/32: the server's address, then the client's with every bit inverted.
    return {v4At(ip, 4), v4At(ip, 12, 0xff)};
  }
  return {};
}

}  // namespace

bool Blocked(const IPAddr& ip) {
  IPAddr addr = unmapIP(ip);
  if (inRanges(addr)) {
    return true;
  }
  if (addr.v4) {
    return false;
  }
  auto carried = embeddedIPv4(addr);
  return std::any_of(carried.begin(), carried.end(), inRanges);
}

}  // namespace lf::netguard
