// The HTTP frame against the real server: fallback, embedded pages and their headers.

#include <gtest/gtest.h>

#include "api/harness.hpp"

namespace lf::test {
namespace {

TEST(Frame, DashboardPathsServeThePageAndOthersAnswerPlain404) {
  TestServer ts;
  for (std::string path : {"/", "/apps", "/server/audit", "/account"}) {
    Reply r = ts.call("GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << path;
    EXPECT_EQ(r.header("Content-Security-Policy"),
              "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' "
              "'unsafe-inline'; frame-ancestors 'none'");
  }
  for (std::string path : {"/apps/", "/apps/x", "/api/nothing", "/server"}) {
    Reply r = ts.call("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << path;
  }
}

}  // namespace
}  // namespace lf::test
