// The rate limiter as requests meet it: attempts that the handler refuses before counting
// leave no key behind.

#include <gtest/gtest.h>

#include <string>

#include "api/feature_view.hpp"

namespace lf::test {
namespace {

TEST(Limiter, SignInPostsForUnknownMappingsLeaveNoKey) {
  TestServer ts;
  size_t before = flowCount(ts, FlowTable::Limiter);
  // Sign-in posts for mappings that do not exist are not counted, so they leave no key.
  for (int i = 0; i < 200; ++i) {
    Reply r = ts.call("POST", "/auth/r/" + std::to_string(100000 + i) + "/password",
                      R"({"password":"x","return":"http://a.example/"})");
    EXPECT_EQ(r.status, 404);
  }
  EXPECT_EQ(flowCount(ts, FlowTable::Limiter), before);
}

}  // namespace
}  // namespace lf::test
