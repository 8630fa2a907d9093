#include "base/hostport.hpp"

#include <gtest/gtest.h>

namespace lf {
namespace {

TEST(HostPort, Split) {
  using Pair = std::pair<std::string, std::string>;
  struct Case {
    std::string_view in;
    std::optional<Pair> want;
  };
  // Only the colon is required, so the host or the port may be empty. A host that contains colons
  // needs brackets, since "::1:80" does not show where the port begins.
  const Case cases[] = {
      {"host:80", Pair{"host", "80"}}, {"10.0.0.5:80", Pair{"10.0.0.5", "80"}},
      {"[::1]:80", Pair{"::1", "80"}}, {"[::]:9000", Pair{"::", "9000"}},
      {":8080", Pair{"", "8080"}},     {"host:", Pair{"host", ""}},
      {"[]:80", Pair{"", "80"}},       {"", std::nullopt},
      {"8080", std::nullopt},          {"host", std::nullopt},
      {"::1:80", std::nullopt},        {"[::1]", std::nullopt},
      {"[::1:80", std::nullopt},       {"[::1]x:80", std::nullopt},
      {"[::1]:80:90", std::nullopt},   {"a]:80", std::nullopt},
      {"[a[b]:80", std::nullopt},      {"[ab]]:80", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(splitHostPort(c.in), c.want) << c.in;
  }
}

TEST(HostPort, SplitSaysWhyATextDoesNotSplit) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"8080", "address 8080: missing port in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"[::1]x:80", "address [::1]x:80: unexpected text after ']' in address"},
      {"[a[b]:80", "address [a[b]:80: unexpected '[' in address"},
      {"a]:80", "address a]:80: unexpected ']' in address"},
  };
  for (const auto& [in, want] : cases) {
    auto split = splitHostPortChecked(in);
    ASSERT_FALSE(split) << in;
    EXPECT_EQ(split.error().message(), want);
  }
  EXPECT_EQ(splitHostPortChecked("[::1]:80").value(),
            (std::pair<std::string, std::string>{"::1", "80"}));
}

TEST(HostPort, Join) {
  EXPECT_EQ(joinHostPort("host", "80"), "host:80");
  // The colons in the host call for the brackets; without them the result could not be split
  // again.
  EXPECT_EQ(joinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(joinHostPort("", "8080"), ":8080");
}

TEST(HostPort, LocalAddr) {
  // [::1] is a loopback address rather than a wildcard, so it stays as it is.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {":8080", "127.0.0.1:8080"},
      {"0.0.0.0:80", "127.0.0.1:80"},
      {"[::]:9000", "127.0.0.1:9000"},
      {"[::1]:8080", "[::1]:8080"},
      {"10.0.0.5:80", "10.0.0.5:80"},
      {"localhost:80", "localhost:80"},
      {"8080", "8080"},
      {"::1:80", "::1:80"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(localAddr(in), want) << in;
  }
}

}  // namespace
}  // namespace lf
