// How the version an agent names in its configuration poll ("v") is read.

#include "server/agents/agent_config.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace lf {
namespace {

TEST(PollVersion, ReadsSignedDecimalsAndClampsAtTheLimits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string text;
    int64_t want;
  };
  for (const Case& c : std::vector<Case>{{"", 0},
                                         {"0", 0},
                                         {"42", 42},
                                         {"-7", -7},
                                         {"+7", 7},
                                         {"007", 7},
                                         {"abc", 0},
                                         {"12abc", 0},
                                         {" 1", 0},
                                         {"1 ", 0},
                                         {"-", 0},
                                         {"+", 0},
                                         {"--1", 0},
                                         {"1e3", 0},
                                         {"0x10", 0},
                                         {"9223372036854775807", kMax},
                                         {"9223372036854775808", kMax},
                                         {"99999999999999999999999999999", kMax},
                                         {"-9223372036854775808", kMin},
                                         {"-9223372036854775809", kMin},
                                         {"-99999999999999999999999999999", kMin},
                                         {"99999999999999999999x", 0}}) {
    EXPECT_EQ(pollVersion(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace lf
