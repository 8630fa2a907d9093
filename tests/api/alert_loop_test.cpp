// The alert loop running on its own with a short interval and debounce, delivering to webhook
// stand-ins: a lasting problem fires once and resolves once, a flapping one sends nothing, and a
// receiver that never answers holds up neither other deliveries nor any request.

#include <gtest/gtest.h>

#include "api/fixtures.hpp"
#include "standins/recording_http.hpp"

namespace lf::test {
namespace {

using namespace std::chrono_literals;
using standins::Answer;
using standins::RecordingHttp;

constexpr auto kInterval = 20ms;
constexpr auto kDebounce = 300ms;
constexpr auto kHour = 400ms;  // one hour of an organization's reminder interval

Options fastLoop() {
  Options o = TestServer::testOptions();
  o.AlertInterval = kInterval;
  o.AlertDebounce = kDebounce;
  o.AlertRepeatUnit = kHour;
  return o;
}

struct Loop {
  TwoOrgs a{TestServer(fastLoop())};

  Loop() {
    changeState(a.ts, [&](state& st) { a.addEdgeWithAMappingEach(st); });
  }

  // A json webhook of the organization, allowed to reach the loopback stand-in.
  void hook(const std::string& org, const std::string& name, const std::string& url) {
    changeState(a.ts, [&](state& st) {
      AlertChannel c;
      c.ID = newID();
      c.OrgID = org;
      c.Name = name;
      c.Kind = "webhook";
      c.Target = url;
      c.Format = "json";
      c.AllowPrivate = true;
      c.Enabled = true;
      st.Channels.push_back(c);
    });
  }

  void report(const std::string& mapping, const std::string& error) {
    a.reportListenError(mapping, error);
  }
};

std::vector<std::string> statuses(const RecordingHttp& h) {
  std::vector<std::string> out;
  for (const auto& r : h.requests()) {
    auto v = json::parse(r.body);
    out.push_back(v && v->is_object() ? std::string(v->at("status").as_string()) + " " +
                                            std::string(v->at("key").as_string())
                                      : "?");
  }
  return out;
}

TEST(AlertLoop, ALastingProblemFiresOnceAndResolvesOnce) {
  Loop l;
  RecordingHttp receiver(standins::always(Answer{}));
  l.hook(l.a.org, "ops", receiver.url("/hook"));
  auto started = std::chrono::steady_clock::now();
  l.report("m1", "address in use");
  ASSERT_TRUE(waitUntil([&] { return receiver.requests().size() == 1; }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, kDebounce);
  // Many ticks later there is still one notice.
  std::this_thread::sleep_for(20 * kInterval);
  EXPECT_EQ(statuses(receiver), std::vector<std::string>{"firing port:m1"});

  l.report("m1", "");
  ASSERT_TRUE(waitUntil([&] { return receiver.requests().size() == 2; }, 10s));
  std::this_thread::sleep_for(20 * kInterval);
  EXPECT_EQ(statuses(receiver), (std::vector<std::string>{"firing port:m1", "resolved port:m1"}));
  auto history = l.a.ts.call("GET", l.a.path("/alerts"), "", l.a.admin).json().at("history");
  ASSERT_EQ(history.as_array().size(), 2u);
  EXPECT_EQ(history.at(0).at("status"), "resolved");
  EXPECT_EQ(history.at(1).at("status"), "firing");
}

TEST(AlertLoop, AFiringProblemIsRemindedOfAfterItsPeriod) {
  Loop l;
  RecordingHttp receiver(standins::always(Answer{}));
  l.hook(l.a.org, "ops", receiver.url("/hook"));
  ASSERT_EQ(l.a.ts
                .call("PUT", l.a.path("/alerts/settings"), "{\"debounceMin\":1,\"repeatHours\":2}",
                      l.a.admin)
                .status,
            200);
  l.report("m1", "address in use");
  ASSERT_TRUE(waitUntil([&] { return receiver.requests().size() == 1; }, 10s));
  auto fired = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitUntil([&] { return receiver.requests().size() == 2; }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - fired, 2 * kHour - 2 * kInterval);
  // A reminder looks exactly like the first notice, but for its time.
  auto sent = receiver.requests();
  auto head = [](const std::string& body) { return body.substr(0, body.find("\"time\"")); };
  EXPECT_EQ(head(sent[0].body), head(sent[1].body));
  EXPECT_EQ(statuses(receiver), (std::vector<std::string>{"firing port:m1", "firing port:m1"}));
}

TEST(AlertLoop, AFlappingProblemInsideTheDebounceSendsNothing) {
  Loop l;
  RecordingHttp receiver(standins::always(Answer{}));
  l.hook(l.a.org, "ops", receiver.url("/hook"));
  for (int i = 0; i < 10; ++i) {
    l.report("m1", i % 2 == 0 ? "address in use" : "");
    std::this_thread::sleep_for(kDebounce / 3);
  }
  l.report("m1", "");
  std::this_thread::sleep_for(10 * kInterval);
  EXPECT_EQ(receiver.connections(), 0);
  auto overview = l.a.ts.call("GET", l.a.path("/alerts"), "", l.a.admin).json();
  EXPECT_TRUE(overview.at("history").as_array().empty());
  EXPECT_TRUE(overview.at("active").as_array().empty());
}

TEST(AlertLoop, AStalledReceiverTimesOutWithoutHoldingUpOthers) {
  Loop l;
  RecordingHttp stalled(standins::always(Answer{.stall = true}));
  RecordingHttp receiver(standins::always(Answer{}));
  l.hook(l.a.org, "stalled", stalled.url("/hook"));
  l.hook(l.a.other, "fine", receiver.url("/hook"));
  std::string stalledID = stateOf(l.a.ts).Channels.at(0).ID;

  // The test route of the stalled channel, sent meanwhile, waits out the request time-out.
  auto started = std::chrono::steady_clock::now();
  std::thread test([&] {
    Reply r =
        l.a.ts.call("POST", l.a.path("/alerts/channels/" + stalledID + "/test"), "", l.a.admin);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("imed out"), std::string::npos) << r.body;
    EXPECT_GE(took, 11500ms);
    EXPECT_LE(took, 15s);
  });
  ASSERT_TRUE(waitUntil([&] { return stalled.connections() == 1; }, 5s));
  l.report("m1", "address in use");
  l.report("m2", "address in use");
  ASSERT_TRUE(waitUntil([&] { return stalled.connections() == 2; }, 5s));
  // The other organization's notice arrives while its neighbour's receiver hangs, and the API
  // answers as usual.
  ASSERT_TRUE(waitUntil([&] { return receiver.requests().size() == 1; }, 5s));
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(l.a.ts.call("GET", l.a.path("/alerts"), "", l.a.admin).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  test.join();
}

}  // namespace
}  // namespace lf::test
