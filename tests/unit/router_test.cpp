#include "base/http/router.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace lf::http {
namespace {

using Params = std::map<std::string, std::string, std::less<>>;

// Routes are told apart by "METHOD pattern"; the fallback by its own marker.
Router makeRouter() {
  std::vector<Route> routes = {
      {"GET", "/", nullptr},
      {"GET", "/api/orgs", nullptr},
      {"POST", "/api/orgs", nullptr},
      {"GET", "/api/orgs/{org}", nullptr},
      {"GET", "/api/orgs/{org}/mappings/{id}", nullptr},
      {"DELETE", "/api/orgs/{org}/mappings/{id}", nullptr},
      {"GET", "/api/orgs/{org}/mappings/new", nullptr},  // shadowed by the row above
      {"PUT", "/api/items/special", nullptr},
      {"PUT", "/api/items/{id}", nullptr},
      {"POST", "/api/login", nullptr},
  };
  return Router(std::move(routes), Route{"*", "fallback", nullptr});
}

TEST(Router, Match) {
  const Router router = makeRouter();
  struct Case {
    std::string_view method, path, want;
    Params params;
  };
  const Case cases[] = {
      {"GET", "/", "GET /", {}},
      {"HEAD", "/", "GET /", {}},
      {"GET", "/api/orgs", "GET /api/orgs", {}},
      {"HEAD", "/api/orgs", "GET /api/orgs", {}},
      {"POST", "/api/orgs", "POST /api/orgs", {}},
      {"GET", "/api/orgs/o1", "GET /api/orgs/{org}", {{"org", "o1"}}},
      {"GET",
       "/api/orgs/o1/mappings/m1",
       "GET /api/orgs/{org}/mappings/{id}",
       {{"org", "o1"}, {"id", "m1"}}},
      {"DELETE",
       "/api/orgs/o1/mappings/m1",
       "DELETE /api/orgs/{org}/mappings/{id}",
       {{"org", "o1"}, {"id", "m1"}}},
      {"GET",
       "/api/orgs/o1/mappings/new",
       "GET /api/orgs/{org}/mappings/{id}",
       {{"org", "o1"}, {"id", "new"}}},
      {"PUT", "/api/items/special", "PUT /api/items/special", {}},
      {"PUT", "/api/items/other", "PUT /api/items/{id}", {{"id", "other"}}},
      // trailing slashes, empty segments and deeper paths
      {"GET", "/api/orgs/", "* fallback", {}},
      {"GET", "/api/orgs/o1/", "* fallback", {}},
      {"GET", "/api/orgs//mappings/m1", "* fallback", {}},
      {"GET", "/api/orgs/o1/mappings/", "* fallback", {}},
      {"GET", "/api/orgs/o1/extra", "* fallback", {}},
      {"GET", "/api/orgs/o1/mappings/m1/more", "* fallback", {}},
      {"GET", "//", "* fallback", {}},
      {"GET", "", "* fallback", {}},
      {"GET", "api/orgs", "* fallback", {}},
      {"GET", "/API/orgs", "* fallback", {}},
      // methods
      {"POST", "/api/orgs/o1", "* fallback", {}},
      {"HEAD", "/api/login", "* fallback", {}},
      {"GET", "/api/login", "* fallback", {}},
      {"HEAD", "/api/items/x", "* fallback", {}},
      {"PATCH", "/", "* fallback", {}},
      {"GET", "/nowhere", "* fallback", {}},
  };
  for (const Case& c : cases) {
    Params params{{"stale", "x"}};
    const Route& r = router.match(c.method, c.path, params);
    EXPECT_EQ(r.method + " " + r.pattern, c.want) << c.method << " " << c.path;
    EXPECT_EQ(params, c.params) << c.method << " " << c.path;
  }
}

TEST(Router, ReturnsTheRowsHandlerAndOptions) {
  std::string called;
  std::vector<Route> routes = {
      {"POST", "/upload/{id}", [&](Request&, Response&) { called = "upload"; }, Work::Heavy, 50},
  };
  const Router router(std::move(routes),
                      Route{"*", "", [&](Request&, Response&) { called = "fallback"; }});
  Params params;
  Request req;
  Response res;

  const Route& r = router.match("POST", "/upload/7", params);
  EXPECT_EQ(r.work, Work::Heavy);
  EXPECT_EQ(r.bodyLimit, 50u);
  r.handler(req, res);
  EXPECT_EQ(called, "upload");

  const Route& f = router.match("POST", "/upload", params);
  EXPECT_EQ(f.work, Work::Inline);
  EXPECT_EQ(f.bodyLimit, kDefaultBodyLimit);
  f.handler(req, res);
  EXPECT_EQ(called, "fallback");
}

}  // namespace
}  // namespace lf::http
