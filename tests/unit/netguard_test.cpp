#include "lib/netguard/netguard.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace lf::netguard {
namespace {

// Each range's edges: the first and last address inside it and the neighbours just outside.
TEST(Netguard, BlockedRanges) {
  struct Case {
    std::string_view ip;
    bool blocked;
  };
  const Case cases[] = {
      // loopback
      {"127.0.0.1", true},
      {"127.255.255.255", true},
      {"126.255.255.255", false},
      {"128.0.0.0", false},
      {"::1", true},
      // private networks
      {"10.0.0.1", true},
      {"10.255.255.255", true},
      {"9.255.255.255", false},
      {"11.0.0.0", false},
      {"172.16.0.0", true},
      {"172.31.255.255", true},
      {"172.15.255.255", false},
      {"172.32.0.0", false},
      {"192.168.0.1", true},
      {"192.168.255.255", true},
      {"192.167.255.255", false},
      {"192.169.0.0", false},
      {"fc00::1", true},
      {"fdff:ffff::1", true},
      {"fbff:ffff::1", false},
      {"fe00::1", false},
      // link-local unicast
      {"169.254.0.1", true},
      {"169.254.255.255", true},
      {"169.253.255.255", false},
      {"169.255.0.0", false},
      {"fe80::1", true},
      {"febf:ffff::1", true},
      {"fec0::1", false},
      // link-local multicast and multicast
      {"224.0.0.1", true},
      {"224.0.1.1", true},
      {"239.255.255.255", true},
      {"223.255.255.255", false},
      {"ff02::1", true},
      {"ff05::1", true},
      {"ff00::", true},
      {"feff:ffff::1", false},
      // unspecified and the current network
      {"0.0.0.0", true},
      {"::", true},
      {"0.1.2.3", true},
      {"0.255.255.255", true},
      {"1.0.0.0", false},
      // carrier-grade NAT shared space
      {"100.64.0.0", true},
      {"100.64.1.1", true},
      {"100.127.255.255", true},
      {"100.63.255.255", false},
      {"100.128.0.0", false},
      // IETF protocol assignments; the documentation network next to it is not in the table
      {"192.0.0.8", true},
      {"192.0.0.255", true},
      {"191.255.255.255", false},
      {"192.0.1.0", false},
      {"192.0.2.1", false},
      // benchmarking
      {"198.18.0.0", true},
      {"198.19.0.1", true},
      {"198.19.255.255", true},
      {"198.17.255.255", false},
      {"198.20.0.0", false},
      // reserved, with the limited broadcast address
      {"240.0.0.0", true},
      {"255.255.255.255", true},
      // NAT64 well-known prefix and IPv6 documentation
      {"64:ff9b::808:808", true},
      {"64:ff9b::ffff:ffff", true},
      {"64:ff9b:1::1", false},
      {"2001:db8::1", true},
      {"2001:db8:ffff::1", true},
      {"2001:db7:ffff::1", false},
      {"2001:db9::", false},
      // IPv4-mapped IPv6 is judged as its IPv4 address
      {"::ffff:10.0.0.1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:100.64.1.1", true},
      {"::ffff:8.8.8.8", false},
      // IPv6 forms that hand packets to an IPv4 address are judged by it too
      {"::2", true},  // IPv4-compatible 0.0.0.2, the current network
      {"::127.0.0.1", true},
      {"::10.1.2.3", true},
      {"::8.8.8.8", false},
      {"2002:7f00:1::1", true},  // 6to4 of 127.0.0.1
      {"2002:a00:1:ffff::1", true},
      {"2002:808:808::1", false},
      {"2001::7f00:1", true},               // Teredo with server 0.0.0.0
      {"2001:0:a00:1::f7f7:f7f7", true},    // server 10.0.0.1, client 8.8.8.8
      {"2001:0:808:808::80ff:fffe", true},  // client 127.0.0.1, stored inverted
      {"2001:0:808:808::f5ff:fffe", true},  // client 10.0.0.1
      {"2001:0:808:808::7f00:1", false},    // client 128.255.255.254: inverted, it is public
      {"2001:0:808:808::f7f7:f7f7", false},
      {"64:ff9b::7f00:1", true},
      // public addresses
      {"8.8.8.8", false},
      {"1.1.1.1", false},
      {"2606:4700:4700::1111", false},
      {"2001:4860:4860::8888", false},
  };
  for (const Case& c : cases) {
    auto ip = parseIP(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(Blocked(*ip), c.blocked) << c.ip;
  }
}

// An address built by hand in its IPv4-mapped form, not through the parser that reduces it.
TEST(Netguard, MappedFormIsReducedBeforeTheCheck) {
  IPAddr mapped;
  const uint8_t bytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  std::memcpy(mapped.bytes.data(), bytes, 16);
  EXPECT_TRUE(Blocked(mapped));
  mapped.bytes[12] = 8;  // ::ffff:8.0.0.1
  EXPECT_FALSE(Blocked(mapped));
}

}  // namespace
}  // namespace lf::netguard
