// Which relay listen addresses count as this machine only.

#include "server/mail/mailegress.hpp"

#include <gtest/gtest.h>

namespace lf {
namespace {

TEST(IsLoopbackListen, OnlyLocalhostAndLoopbackAddresses) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"127.0.0.1:2525", true}, {"127.255.0.9:25", true}, {"localhost:25", true},
      {"LOCALHOST:25", true},   {"[::1]:2525", true},     {"[::ffff:127.0.0.1]:25", true},
      {"0.0.0.0:2525", false},  {"[::]:2525", false},     {"10.0.0.1:25", false},
      {"128.0.0.1:25", false},  {"[::2]:25", false},      {"localhost.lan:25", false},
      {"127.0.0.1", false},     {"::1:25", false},        {"", false},
  };
  for (const auto& [listen, loopback] : cases) {
    EXPECT_EQ(isLoopbackListen(listen), loopback) << listen;
  }
}

}  // namespace
}  // namespace lf
