#include "base/resolve.hpp"

#include <gtest/gtest.h>

namespace lf {
namespace {

using namespace std::chrono_literals;

// Numeric names only: the system resolver answers them without asking the network.
TEST(ResolveHost, NumericNamesAndRefusedText) {
  auto v4 = resolveHost("127.0.0.1", 2s);
  ASSERT_TRUE(v4) << v4.error().message();
  EXPECT_EQ(*v4, std::vector<IPAddr>{*parseIP("127.0.0.1")});
  auto v6 = resolveHost("::ffff:10.0.0.1", 2s);
  ASSERT_TRUE(v6) << v6.error().message();
  EXPECT_EQ(*v6, std::vector<IPAddr>{*parseIP("10.0.0.1")});

  const std::pair<std::string, std::string> refused[] = {
      {"", "lookup \"\": invalid host name"},
      {"a b", "lookup \"a b\": invalid host name"},
      {"a\nb", "lookup \"a\\nb\": invalid host name"},
      {std::string(254, 'a'), "lookup \"" + std::string(64, 'a') + "\": invalid host name"},
  };
  for (const auto& [host, message] : refused) {
    auto got = resolveHost(host, 2s);
    ASSERT_FALSE(got) << host;
    EXPECT_EQ(got.error().message(), message);
  }
}

}  // namespace
}  // namespace lf
