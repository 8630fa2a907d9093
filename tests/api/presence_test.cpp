// What the agents reported, on both forms of the agent presence: written through one object and
// read through the one that shares its store, the same object in memory, a second object on
// the same real PostgreSQL database for replicas.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "api/fixtures.hpp"
#include "api/pg_cluster.hpp"
#include "base/pg/pg.hpp"
#include "server/agents/memory_presence.hpp"
#include "server/agents/pg_presence.hpp"

namespace lf::test {
namespace {

using namespace std::chrono_literals;

// Each test runs its body against a fixture holding a writer and a reader. Under Memory both are
// one object, so a report is visible at once. Under Postgres they are two objects opened on one
// fresh database, and a report reaches the reader only after a delay, so expectations on the
// reader are polled through `seen`. The replica tests also write through the second object and
// open a third one late, to tell what is stored from what an object holds in memory. The interval
// below is handed to every Postgres presence, and the fixed sleeps are multiples of it.
constexpr auto kRound = 20ms;

enum class Backend { Memory, Postgres };

// Gives the suffix of the test name, so a failing run shows "Memory" or "Postgres" instead of the
// parameter's index.
std::string nameOf(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Memory ? "Memory" : "Postgres";
}

class Presence : public ::testing::TestWithParam<Backend> {
 protected:
  // Under Memory `url_` stays empty and `other_` null, so a test that uses either can run only
  // with Postgres. A failed assertion here makes gtest skip the test body.
  void SetUp() override {
    if (GetParam() == Backend::Memory) {
      writer_ = std::make_unique<MemoryPresence>();
      reader_ = writer_.get();
      return;
    }
    auto db = PgCluster::newDatabase();
    ASSERT_TRUE(db) << db.error().message();
    url_ = *db;
    writer_ = open();
    other_ = open();
    reader_ = other_.get();
  }

  // Opens one more replica on the test's database. The ASSERT macros can't be used in a function
  // that returns a value, so a failure is recorded without stopping and null is returned; tests
  // that open a late replica assert on it before use.
  std::unique_ptr<AgentPresence> open() {
    auto p = openPgPresence(url_, kRound);
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? std::move(*p) : nullptr;
  }

  AgentPresence& writer() { return *writer_; }
  // Whether the reader comes to see what `holds` looks for, within a few seconds.
  bool seen(const std::function<bool(const AgentPresence&)>& holds) {
    // The predicate may run many times, so it must only read.
    return waitUntil([&] { return holds(*reader_); }, 5s);
  }

  std::string url_;
  std::unique_ptr<AgentPresence> writer_, other_;
  // Not owning: points at `writer_` under Memory and at `other_` under Postgres.
  AgentPresence* reader_ = nullptr;
};

// An empty error still gives a status that is present, which is not the same as none reported. The
// second target is down with a detail text, so a test can tell whether nested data came through.
model::MappingStatus listenError(const std::string& error) {
  model::MappingStatus s;
  s.Error = error;
  s.Cert = "valid";
  s.Targets = {{true, ""}, {false, "connection refused"}};
  return s;
}

// The cases share one presence and run in order, so each uses ids of its own: m1 and m2, r1 to r3,
// s1.
TEST_P(Presence, EveryKindOfReportIsSeenAndItsChangeToo) {
  model::MailCheck check;
  check.Port25 = "open";
  check.DKIM["k1"] = "published";
  model::Container box;
  box.ID = "c1";
  box.Image = "redis";
  model::DiscoveredService svc;
  svc.Host = "10.0.0.5";
  svc.Port = 5432;
  struct Case {
    std::string name;
    // A first report, then one that drops or changes it.
    std::function<void(AgentPresence&)> report, change;
    std::function<bool(const AgentPresence&)> reported, changed;
  };
  // For relays an empty error and no error differ: "" is a report that must be readable as such,
  // while nullopt takes the report back.
  const Case cases[] = {
      {"mapping status",
       [](AgentPresence& p) { p.reportMapping("m1", listenError("address in use")); },
       [](AgentPresence& p) { p.reportMapping("m1", std::nullopt); },
       [](const AgentPresence& p) {
         auto s = p.mappingStatus("m1");
         return s && s->Error == "address in use" && s->Targets.size() == 2 &&
                s->Targets[1].Detail == "connection refused";
       },
       [](const AgentPresence& p) { return !p.mappingStatus("m1"); }},
      {"mapping changed", [](AgentPresence& p) { p.reportMapping("m2", listenError("")); },
       [](AgentPresence& p) { p.mappingChanged("m2"); },
       [](const AgentPresence& p) { return p.mappingStatus("m2").has_value(); },
       [](const AgentPresence& p) { return !p.mappingStatus("m2"); }},
      {"relay error", [](AgentPresence& p) { p.reportRelayError("r1", "dial: refused"); },
       [](AgentPresence& p) { p.reportRelayError("r1", std::nullopt); },
       [](const AgentPresence& p) { return p.relayError("r1") == "dial: refused"; },
       [](const AgentPresence& p) { return !p.relayError("r1"); }},
      {"relay running", [](AgentPresence& p) { p.reportRelayError("r2", ""); },
       [](AgentPresence& p) { p.reportRelayError("r2", "bind: in use"); },
       [](const AgentPresence& p) { return p.relayError("r2") == ""; },
       [](const AgentPresence& p) { return p.relayError("r2") == "bind: in use"; }},
      {"mail check", [&](AgentPresence& p) { p.reportMailCheck("r3", check); },
       [&](AgentPresence& p) {
         model::MailCheck later = check;
         later.Port25 = "blocked";
         p.reportMailCheck("r3", later);
       },
       [](const AgentPresence& p) {
         auto got = p.mailCheck("r3");
         return p.anyMailCheck() && got && got->Port25 == "open" &&
                got->DKIM.at("k1") == "published";
       },
       [](const AgentPresence& p) { return p.mailCheck("r3")->Port25 == "blocked"; }},
      {"inventories",
       [&](AgentPresence& p) {
         p.reportContainers("s1", {box});
         p.reportDiscovered("s1", {svc});
       },
       [](AgentPresence& p) {
         // An empty list replaces the earlier inventory instead of adding to it.
         p.reportContainers("s1", {});
         p.reportDiscovered("s1", {});
       },
       [](const AgentPresence& p) {
         return p.containers("s1").size() == 1 && p.containers("s1")[0].Image == "redis" &&
                p.discovered("s1").size() == 1 && p.discovered("s1")[0].Port == 5432 &&
                p.containers("s2").empty();
       },
       [](const AgentPresence& p) {
         return p.containers("s1").empty() && p.discovered("s1").empty();
       }},
  };
  for (const Case& c : cases) {
    c.report(writer());
    // Must come before the change: a predicate such as "no status for m1" also holds before
    // anything arrived, and would pass without proving a removal.
    EXPECT_TRUE(seen(c.reported)) << c.name;
    c.change(writer());
    EXPECT_TRUE(seen(c.changed)) << c.name;
  }
}

// Reads back through the object that wrote, so nothing is polled: the removals must show at once
// on both backends. `relayGone` has to take the run error and the mail check together, after which
// `anyMailCheck` is false again.
TEST_P(Presence, ARecordThatWentTakesWhatWasReportedAboutItAlong) {
  AgentPresence& p = writer();
  p.reportMapping("m1", listenError(""));
  p.reportRelayError("r1", "down");
  p.reportMailCheck("r1", model::MailCheck{});
  p.reportContainers("s1", {model::Container{}});
  p.mappingGone("m1");
  p.relayGone("r1");
  p.siteGone("s1");
  EXPECT_FALSE(p.mappingStatus("m1"));
  EXPECT_FALSE(p.relayError("r1"));
  EXPECT_FALSE(p.mailCheck("r1"));
  EXPECT_FALSE(p.anyMailCheck());
  EXPECT_TRUE(p.containers("s1").empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, Presence, ::testing::Values(Backend::Memory, Backend::Postgres),
                         nameOf);

// Replicas only: last contact and reports cross from one replica to another.
class ReplicaPresence : public Presence {};

TEST_P(ReplicaPresence, LastContactOnlyMovesForward) {
  Time t0 = Time::fromUnixMillis(1'700'000'000'000);
  Time t1 = t0.add(10s), t2 = t0.add(20s);
  // The newest time, t0 + 20s, goes in first, so the t0 + 10s written later by the other replica
  // is the one that must lose.
  writer().contacted("e1", t2);
  EXPECT_TRUE(seen([&](const AgentPresence& p) { return p.lastContact("e1", t0) == t2; }));
  // A replica that heard from the agent earlier writes its own, older time afterwards.
  other_->contacted("e1", t1);
  // That nothing changes can't be polled for, so ten rounds (200 ms) give the older time its
  // chance to spread.
  std::this_thread::sleep_for(10 * kRound);
  EXPECT_EQ(writer().lastContact("e1", t0), t2);
  EXPECT_EQ(other_->lastContact("e1", t0), t2);
  // A fresh object has heard from no agent itself, so what it returns comes from the database.
  auto late = open();
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(late->lastContact("e1", t0), t2) << "the stored time too";
  // The record's own time wins when it is the later one, and another agent is untouched.
  EXPECT_EQ(other_->lastContact("e1", t2.add(1s)), t2.add(1s));
  // With no contact known, the time passed in comes back.
  EXPECT_EQ(other_->lastContact("s1", t0), t0);
}

TEST_P(ReplicaPresence, TheLaterReportWinsAndAReplicaStartedLaterReadsEverything) {
  writer().reportMapping("m1", listenError("first"));
  // The other replica must hold "first" before it reports "second", otherwise the order of the two
  // reports would be open.
  ASSERT_TRUE(seen([](const AgentPresence& p) {
    auto s = p.mappingStatus("m1");
    return s && s->Error == "first";
  }));
  // The edge moved to the other replica and reports there.
  other_->reportMapping("m1", listenError("second"));
  model::Container db;
  db.Image = "postgres";
  other_->reportContainers("s1", {db});
  other_->contacted("s1", Time::fromUnixMillis(1'700'000'000'000));
  auto current = [](const AgentPresence& p) {
    auto s = p.mappingStatus("m1");
    return s && s->Error == "second";
  };
  // `seen` looks at `other_`, which made this report, so the writer is polled directly.
  EXPECT_TRUE(waitUntil([&] { return current(writer()); }, 5s));
  std::this_thread::sleep_for(10 * kRound);
  EXPECT_TRUE(current(writer())) << "an older row read back must not undo it";
  EXPECT_TRUE(current(*other_));

  auto late = open();
  ASSERT_NE(late, nullptr);
  EXPECT_TRUE(current(*late)) << "read when it opened, before any round";
  EXPECT_EQ(late->containers("s1").at(0).Image, "postgres");
  // The zero time passed in can't win, so the result has to be the stored contact.
  EXPECT_EQ(late->lastContact("s1", Time()), Time::fromUnixMillis(1'700'000'000'000));
}

TEST_P(ReplicaPresence, AReportRepeatedUnchangedIsNotWrittenAgain) {
  auto conn = pg::Conn::open(url_);
  ASSERT_TRUE(conn) << conn.error().message();
  // Highest sequence number in the reports table: 0 while it is empty, -1 if the query fails. It
  // is read over a separate connection, past any presence object.
  auto lastWrite = [&] {
    auto rows = conn->exec("SELECT coalesce(max(seq), 0) FROM presence_reports");
    return rows ? rows->int64(0, 0) : -1;
  };
  writer().reportMapping("m1", listenError(""));
  writer().reportRelayError("r1", "");
  // The relay report was made last; waiting for it keeps a first write still under way from being
  // counted as a repeat.
  ASSERT_TRUE(seen([](const AgentPresence& p) { return p.relayError("r1").has_value(); }));
  int64_t written = lastWrite();
  for (int i = 0; i < 5; ++i) {
    writer().reportMapping("m1", listenError(""));
    writer().reportRelayError("r1", "");
    // Two rounds after each repeat let it be written on its own, were it going to be.
    std::this_thread::sleep_for(2 * kRound);
  }
  EXPECT_EQ(lastWrite(), written);
  // The counter-check: a report that differs does raise the number, so the equality above isn't
  // met merely because writing stopped.
  writer().reportMapping("m1", listenError("address in use"));
  EXPECT_TRUE(waitUntil([&] { return lastWrite() > written; }, 5s));
}

// Postgres only, since these tests need `other_` and `url_`.
INSTANTIATE_TEST_SUITE_P(Backends, ReplicaPresence, ::testing::Values(Backend::Postgres), nameOf);

}  // namespace
}  // namespace lf::test
