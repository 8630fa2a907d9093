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

}  // namespace

bool Blocked(const IPAddr& ip) {
  static const std::vector<IPPrefix> ranges = parseRanges();
  IPAddr addr = unmapIP(ip);
  for (const IPPrefix& range : ranges) {
    if (prefixContains(range, addr)) {
      return true;
    }
  }
  return false;
}

}  // namespace lf::netguard
