// The monitoring-server client against its stand-in: the monitor calls with the objects kept
// whole, the status rules of every call, and the outbound guard in front of all of them.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <set>

#include "server/monitor/vintrel_client.hpp"
#include "standins/vintrel_standin.hpp"

namespace lf::vintrel {
namespace {

using standins::Answer;
using standins::VintrelStandin;

Endpoint at(const VintrelStandin& v, std::string_view key = VintrelStandin::kAdminKey) {
  Endpoint e{v.url("/"), std::string(key)};
  e.guard.AllowPrivate = true;
  return e;
}

// The order of the keys matters: the create test compares the serialized text, and a JSON object
// here keeps insertion order.
json::Value monitor(const std::string& name) {
  return boost::json::object{
      {"name", name}, {"kind", "tcp"}, {"target", "203.0.113.5:22"}, {"intervalS", 30}};
}

TEST(VintrelClient, MonitorsAreListedCreatedUpdatedAndDeleted) {
  VintrelStandin v;
  auto id = createMonitor(at(v), monitor("ssh"));
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(v.requests().back().body, boost::json::serialize(monitor("ssh")));

  auto list = listMonitors(at(v));
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  // The key the server added itself goes back unchanged on an update.
  json::Value changed = list->front();
  ASSERT_EQ(changed.at("createdBy"), "standin");
  changed.as_object()["intervalS"] = 10;
  ASSERT_TRUE(updateMonitor(at(v), *id, changed));
  EXPECT_EQ(v.requests().back().method, "PUT");
  EXPECT_EQ(v.requests().back().target, "/api/v1/monitors/" + *id);
  // Comparing the whole object also catches an update that drops createdBy, not just one that
  // loses the new interval.
  EXPECT_EQ(v.monitors().at(*id), changed);

  ASSERT_TRUE(deleteMonitor(at(v), *id));
  EXPECT_TRUE(v.monitors().empty());
  // Already gone is deleted too; an id is always one path segment.
  EXPECT_TRUE(deleteMonitor(at(v), *id));
  // The slash and question mark are escaped, so this id can neither climb to another route nor
  // start a query.
  EXPECT_TRUE(deleteMonitor(at(v), "../alerts?x"));
  EXPECT_EQ(v.requests().back().target, "/api/v1/monitors/..%2Falerts%3Fx");
  // Collecting the methods proves that the header checks below ran on all four kinds of call,
  // including those without a body.
  std::set<std::string> methods;
  for (const auto& r : v.requests()) {
    methods.insert(r.method);
    EXPECT_EQ(r.header("Content-Type"), "application/json") << r.method << " " << r.target;
    EXPECT_EQ(r.header("Authorization"), "Bearer " + std::string(VintrelStandin::kAdminKey));
  }
  EXPECT_EQ(methods, (std::set<std::string>{"DELETE", "GET", "POST", "PUT"}));
}

TEST(VintrelClient, StatusRules) {
  VintrelStandin v;
  // The expected text fits a cut to 300 characters before the leading blanks are trimmed: 2
  // blanks, "oops " and 293 x make 300.
  const std::string longBody = "  oops " + std::string(400, 'x');
  struct Case {
    std::string_view key;
    std::optional<Answer> forced;
    std::string monitorMessage, alertMessage;
  };
  // Monitor errors quote the answer's body, alert errors leave it out. With an empty body the
  // monitor message still ends in the separating space. A redirect is reported as an error.
  const Case cases[] = {
      {"nonsense", std::nullopt, "Vintrel rejected the API key", "Vintrel rejected the API key"},
      {VintrelStandin::kPlainKey, std::nullopt,
       "Vintrel needs an administrator's API key to manage monitors", ""},
      {VintrelStandin::kAdminKey,
       Answer{.status = 500, .reason = "Internal Server Error", .body = longBody},
       "Vintrel answered 500 Internal Server Error oops " + std::string(293, 'x'),
       "Vintrel answered 500 Internal Server Error"},
      {VintrelStandin::kAdminKey, Answer{.status = 302, .reason = "Found"},
       "Vintrel answered 302 Found ", "Vintrel answered 302 Found"},
  };
  for (const Case& c : cases) {
    v.force(c.forced);
    auto list = listMonitors(at(v, c.key));
    EXPECT_EQ(list ? "" : list.error().message(), c.monitorMessage) << c.key;
    auto raised = postAlert(at(v, c.key), R"({"source":"lanterfell","key":"k"})");
    EXPECT_EQ(raised ? "" : raised.error().message(), c.alertMessage) << c.key;
  }
  // A missing monitor fails an update, whereas a delete takes it as done.
  v.force(Answer{.status = 404, .reason = "Not Found", .body = "no such monitor"});
  auto updated = updateMonitor(at(v), "mon9", monitor("x"));
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().message(), "Vintrel answered 404 Not Found no such monitor");
  // A success status is not enough for a listing; the body must parse too.
  v.force(Answer{.status = 200, .reason = "OK", .body = "<html>"});
  auto list = listMonitors(at(v));
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().message().starts_with("Vintrel's answer is not JSON"));
}

TEST(VintrelClient, EveryCallGoesThroughTheGuard) {
  VintrelStandin v;
  Endpoint guarded = at(v);
  guarded.guard.AllowPrivate = false;
  const std::string refused = "not allowed: that address is on an internal network";
  EXPECT_EQ(listMonitors(guarded).error().message(), refused);
  EXPECT_EQ(createMonitor(guarded, monitor("a")).error().message(), refused);
  EXPECT_EQ(updateMonitor(guarded, "m", monitor("a")).error().message(), refused);
  EXPECT_EQ(deleteMonitor(guarded, "m").error().message(), refused);
  EXPECT_EQ(postAlert(guarded, "{}").error().message(), refused);
  EXPECT_EQ(publish(guarded, TopicMessage{.topic = "ops"}).error().message(), refused);
  // The messages alone would not show that the refusal came before anything reached the server.
  EXPECT_TRUE(v.requests().empty());
}

}  // namespace
}  // namespace lf::vintrel
