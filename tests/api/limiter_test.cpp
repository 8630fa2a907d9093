// The rate limiter as requests meet it: attempts that the handler refuses before counting
// leave no key behind, and on PostgreSQL two servers on one database, as two replicas, count
// the same attempts.

#include <gtest/gtest.h>

#include <string>

#include "api/backends.hpp"
#include "api/feature_view.hpp"
#include "api/fixtures.hpp"

namespace lf::test {
namespace {

struct SignInLimits : ::testing::TestWithParam<BackendKind> {};

TEST_P(SignInLimits, SignInPostsForUnknownMappingsLeaveNoKey) {
  TestServer ts(Backend(GetParam()).options());
  size_t before = flowCount(ts, FlowTable::Limiter);
  // Sign-in posts for mappings that do not exist are not counted, so they leave no key.
  for (int i = 0; i < 200; ++i) {
    Reply r = ts.call("POST", "/auth/r/" + std::to_string(100000 + i) + "/password",
                      R"({"password":"x","return":"http://a.example/"})");
    EXPECT_EQ(r.status, 404);
  }
  EXPECT_EQ(flowCount(ts, FlowTable::Limiter), before);
}

INSTANTIATE_TEST_SUITE_P(Backends, SignInLimits, kBackends, backendName);

TEST(SignInLimitsOfReplicas, AttemptsOnEitherServerCountAgainstOneLimit) {
  Backend shared(BackendKind::PostgreSQL);
  TestServer a(shared.options());
  TestServer b(shared.options());
  ASSERT_EQ(setUp(a).status, 200);
  const std::string body = loginBody("someone@example.com", "wrong");
  for (int i = 0; i < 8; ++i) {
    TestServer& replica = i % 2 == 0 ? a : b;
    EXPECT_EQ(replica.call("POST", "/api/login", body).status, 401) << "attempt " << i + 1;
  }
  EXPECT_EQ(a.call("POST", "/api/login", body).status, 429);
  EXPECT_EQ(b.call("POST", "/api/login", body).status, 429);
}

}  // namespace
}  // namespace lf::test
