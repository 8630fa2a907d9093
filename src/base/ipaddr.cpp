#include "base/ipaddr.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>

namespace lf {

namespace {

struct Parsed {
  bool v4 = false;
  std::array<unsigned char, 16> bytes{};
};

std::optional<Parsed> parseIP(std::string_view text) {
  if (text.empty() || text.size() > 64) {
    return std::nullopt;
  }
  std::string s(text);
  Parsed p;
  if (inet_pton(AF_INET, s.c_str(), p.bytes.data()) == 1) {
    p.v4 = true;
    return p;
  }
  if (inet_pton(AF_INET6, s.c_str(), p.bytes.data()) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(p.bytes.data(), kMapped, 12) == 0) {
      std::memmove(p.bytes.data(), p.bytes.data() + 12, 4);
      p.v4 = true;
    }
    return p;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> canonicalIP(std::string_view text) {
  auto p = parseIP(text);
  if (!p) {
    return std::nullopt;
  }
  char buf[INET6_ADDRSTRLEN];
  if (inet_ntop(p->v4 ? AF_INET : AF_INET6, p->bytes.data(), buf, sizeof buf) == nullptr) {
    return std::nullopt;
  }
  return std::string(buf);
}

bool isUnspecifiedIP(std::string_view text) {
  auto p = parseIP(text);
  if (!p) {
    return false;
  }
  size_t n = p->v4 ? 4 : 16;
  for (size_t i = 0; i < n; ++i) {
    if (p->bytes[i] != 0) {
      return false;
    }
  }
  return true;
}

bool isCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return false;
  }
  std::string addr(text.substr(0, slash));
  std::string_view bits = text.substr(slash + 1);
  unsigned char buf[16];
  int max;
  if (inet_pton(AF_INET, addr.c_str(), buf) == 1) {
    max = 32;
  } else if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
    max = 128;
  } else {
    return false;
  }
  int n = -1;
  auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
  return ec == std::errc() && end == bits.data() + bits.size() && !bits.empty() && n >= 0 &&
         n <= max && (bits.size() == 1 || bits[0] != '0');
}

}  // namespace lf
