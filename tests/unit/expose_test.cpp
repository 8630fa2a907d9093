// The name part of an exposure's hostname and the accepted times to live.

#include "server/network/expose.hpp"

#include <gtest/gtest.h>

namespace lf {
namespace {

TEST(ExposeSlug, LowerCaseLettersAndDigitsJoinedByDashes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"My App!", "my-app"},
      {"", "expose"},
      {"!!!", "expose"},
      {"--a--b--", "a-b"},
      {"API v2.1", "api-v2-1"},
      {"\xc3\x9c"
       "n\xc3\xaf"
       "code",
       "n-code"},  // bytes beyond ASCII are separators
      {"abcdefghijklmnopqrs-tuvwxyz", "abcdefghijklmnopqrs"},
      {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrst"},
  };
  for (const auto& [name, slug] : cases) {
    EXPECT_EQ(exposeSlug(name), slug) << name;
  }
}

TEST(ExposeTTL, DefaultAndLimits) {
  EXPECT_EQ(*exposeTTL(0), std::chrono::seconds(300));
  EXPECT_EQ(*exposeTTL(30), std::chrono::seconds(30));
  EXPECT_EQ(*exposeTTL(86400), std::chrono::seconds(86400));
  for (int64_t bad : {-1, 29, 86401}) {
    auto ttl = exposeTTL(bad);
    ASSERT_FALSE(ttl) << bad;
    EXPECT_EQ(ttl.error().message(), "ttlSeconds must be between 30 and 86400");
  }
}

}  // namespace
}  // namespace lf
