// The write routes that save only what they marked: each change, made through its route, is
// found again after a restart on the same data directory. The check of the marks is on, so a
// route that left a change unmarked is refused instead of answering.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <functional>
#include <string>
#include <vector>

#include "api/fixtures.hpp"
#include "api/harness.hpp"

namespace lf::test {
namespace {

using boost::json::object;

object tcpMapping(int64_t port) {
  return object{{"proto", "tcp"},
                {"edgeId", "e1"},
                {"port", port},
                {"enabled", true},
                {"targets", boost::json::array{
                                object{{"siteId", "s1"}, {"host", "127.0.0.1"}, {"port", 5432}}}}};
}

const model::Mapping* mappingOf(const state& st, const std::string& id) {
  auto it = std::find_if(st.Mappings.begin(), st.Mappings.end(),
                         [&](const model::Mapping& m) { return m.ID == id; });
  return it == st.Mappings.end() ? nullptr : &*it;
}

TEST(WriteRoutes, EachMarkedChangeSurvivesARestart) {
  TwoOrgs t;
  addEdgeSiteAndDomain(t.ts, t.org);
  std::string mapping;  // made by the first mapping step
  struct Step {
    std::string name;
    std::string method;
    std::function<std::string()> path;
    std::string body;
    std::function<bool(const state&)> found;
  };
  const std::vector<Step> steps = {
      {"rename oneself", "PUT", [] { return std::string("/api/me"); }, R"({"name":"Renamed"})",
       [](const state& st) { return st.Users.at(0).Name == "Renamed"; }},
      {"create a mapping", "POST", [&] { return t.path("/mappings"); },
       boost::json::serialize(tcpMapping(8001)),
       [&](const state& st) {
         const model::Mapping* m = mappingOf(st, mapping);
         return m != nullptr && m->Port == 8001;
       }},
      {"change the mapping", "PUT", [&] { return t.path("/mappings/" + mapping); },
       boost::json::serialize(tcpMapping(8002)),
       [&](const state& st) {
         const model::Mapping* m = mappingOf(st, mapping);
         return m != nullptr && m->Port == 8002;
       }},
      {"sign out its visitors", "POST", [&] { return t.path("/mappings/" + mapping + "/revoke"); },
       "",
       [&](const state& st) {
         const model::Mapping* m = mappingOf(st, mapping);
         return m != nullptr && m->AuthEpoch == 1;
       }},
      {"delete the mapping", "DELETE", [&] { return t.path("/mappings/" + mapping); }, "",
       [&](const state& st) { return mappingOf(st, mapping) == nullptr; }},
  };
  for (const Step& step : steps) {
    Reply r = t.ts.call(step.method, step.path(), step.body, t.admin);
    ASSERT_EQ(r.status, 200) << step.name << ": " << r.body;
    if (mapping.empty() && step.method == "POST") {
      mapping = std::string(r.json().as_object().at("id").as_string());
    }
    t.ts.restart();
    EXPECT_TRUE(step.found(stateOf(t.ts))) << step.name;
  }
}

// One change that adds several records to a list (an organization brings two roles) keeps
// their order across a restart, whatever order their random ids sort in. Ten organizations
// leave one chance in a thousand for ids that happen to sort in list order.
TEST(WriteRoutes, RecordsAddedTogetherKeepTheirListOrderAcrossARestart) {
  TwoOrgs t;
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(createOrg(t.ts, t.admin, "Org " + std::to_string(i)).empty());
  }
  auto roleIDs = [&] {
    std::vector<std::string> ids;
    for (const Role& r : stateOf(t.ts).Roles) {
      ids.push_back(r.ID);
    }
    return ids;
  };
  std::vector<std::string> before = roleIDs();
  t.ts.restart();
  EXPECT_EQ(roleIDs(), before);
}

}  // namespace
}  // namespace lf::test
