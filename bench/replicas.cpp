// Replicas on one PostgreSQL database, against one replica alone, in the same run: the real
// executable three times, each pinned to cores of its own, with 10,000 configuration polls spread
// over them (one per agent of a seeded fleet), and one change made on the first replica; the
// wake-up figures count from the change's request until every agent on every replica has the
// new document. Then, with the polls closed, configuration writes for a while from several
// clients on every replica at once, counted per second. Then the other two replicas stop, all
// 10,000 polls park on the first alone, the same change is timed there, and the same writes are
// sent to it alone. PostgreSQL is a cluster of its own in a temporary directory, as the tests
// start it.

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agents/fleet.hpp"
#include "agents/phases.hpp"
#include "agents/polls.hpp"
#include "agents/process.hpp"
#include "api/pg_cluster.hpp"
#include "base/format.hpp"
#include "base/pg/pg.hpp"
#include "standins/client.hpp"

namespace lf::bench {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMasterKey = "bench-replicas-master-key-0123456789";
constexpr size_t kReplicas = 3;
constexpr size_t kCoresEach = 2;  // replica i on cores 2i and 2i+1; the polls on the rest
constexpr size_t kPollThreads = 4;
constexpr int kRounds = 3;
constexpr size_t kWriters = 12;  // clients writing at once, spread over the replicas
constexpr auto kWriteFor = 10s;

// Every fleet's polls open and parked.
bool park(std::vector<std::unique_ptr<PollFleet>>& fleets) {
  for (auto& f : fleets) {
    f->start();
    f->admit(f->size());
  }
  return waitUntil(180s, [&] {
    for (auto& f : fleets) {
      if (f->ready() < f->size() || f->waiting() < f->size()) {
        return false;
      }
    }
    return true;
  });
}

// One change on `on`, timed on every fleet; the p99 in ms over all agents, or -1.
double wake(const ServerProcess& on, const Fleet& fleet,
            std::vector<std::unique_ptr<PollFleet>>& fleets, int round, const std::string& label) {
  int64_t next = 0;
  for (auto& f : fleets) {
    next = std::max(next, f->highest() + 1);
  }
  auto since = std::chrono::steady_clock::now();
  for (auto& f : fleets) {
    f->expect(next, since);
  }
  if (change(on, fleet, round) < 0) {
    return -1;
  }
  bool all = waitUntil(60s, [&] {
    for (auto& f : fleets) {
      if (f->reached() < f->size()) {
        return false;
      }
    }
    return true;
  });
  std::vector<double> d;
  for (auto& f : fleets) {
    std::vector<double> mine = f->delaysMs();
    d.insert(d.end(), mine.begin(), mine.end());
  }
  double p50 = percentile(d, 0.5), p99 = percentile(d, 0.99), max = percentile(d, 1.0);
  say(format("%s: %d agents woke; p50 %.1f ms  p99 %.1f ms  max %.1f ms%s", label, d.size(), p50,
             p99, max, all ? "" : " -- NOT ALL WOKE within 60 s"));
  return all ? p99 : -1;
}

double worstOf(const ServerProcess& on, const Fleet& fleet,
               std::vector<std::unique_ptr<PollFleet>>& fleets, int base,
               const std::string& label) {
  double worst = 0;
  for (int round = 1; round <= kRounds; ++round) {
    double p99 = wake(on, fleet, fleets, base + round, format("%s, change %d", label, round));
    if (p99 < 0) {
      return -1;
    }
    worst = std::max(worst, p99);
  }
  return worst;
}

// Configuration writes (an organization's alert timing, a different value each time, so every
// one commits) from kWriters clients at once, spread evenly over the replicas, for kWriteFor;
// the commits per second over all of them, as the database's revision counts them, or -1.
double writesPerSecond(const std::vector<const ServerProcess*>& on, const Fleet& fleet,
                       const std::string& url, const std::string& label) {
  auto conn = pg::Conn::open(url);
  if (!conn) {
    say("the database: " + conn.error().message());
    return -1;
  }
  auto revision = [&]() -> int64_t {
    auto head = conn->exec("SELECT revision FROM config_head WHERE id = 1");
    return head ? head->int64(0, 0) : -1;
  };
  int64_t before = revision();
  std::atomic<int64_t> written{0}, refused{0};
  std::vector<std::thread> writers;
  auto start = std::chrono::steady_clock::now();
  auto end = start + kWriteFor;
  for (size_t n = 0; n < kWriters; ++n) {
    writers.emplace_back([&, server = on[n % on.size()], n] {
      const std::string& org = fleet.orgs[n % fleet.orgs.size()];
      standins::Client client;
      for (int64_t i = 0; std::chrono::steady_clock::now() < end; ++i) {
        std::string body = format(R"({"debounceMin":%d,"repeatHours":%d})", 1 + i % 120, n);
        auto a = client.send(
            {"PUT",
             server->url("/api/orgs/" + org + "/alerts/settings"),
             {standins::bearerHeader(fleet.apiKey), {"Content-Type", "application/json"}},
             body,
             30s});
        (a && a->status == 200 ? written : refused).fetch_add(1);
      }
    });
  }
  for (auto& t : writers) {
    t.join();
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int64_t commits = revision() - before;
  double rate = static_cast<double>(commits) / seconds;
  say(
      format("%s: %d writes answered in %.1f s from %d clients (%d refused), %d commits, "
             "%.0f commits/s",
             label, written.load(), seconds, writers.size(), refused.load(), commits, rate));
  return before < 0 ? -1 : rate;
}

// This process, and with it the polls, on the cores the replicas do not have.
void pinBesideTheReplicas() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  cpu_set_t set;
  CPU_ZERO(&set);
  for (long c = static_cast<long>(kReplicas * kCoresEach); c < n; ++c) {
    CPU_SET(static_cast<int>(c), &set);
  }
  if (CPU_COUNT(&set) > 0) {
    sched_setaffinity(0, sizeof set, &set);
  }
}

Status run(const std::string& binary) {
  pinBesideTheReplicas();
  auto cluster = test::PgCluster::shared();
  if (!cluster) {
    return fail(cluster.error());
  }
  auto url = (*cluster)->freshDatabase();
  if (!url) {
    return fail(url.error());
  }
  std::vector<std::unique_ptr<Scratch>> dirs;
  for (size_t i = 0; i < kReplicas; ++i) {
    dirs.push_back(std::make_unique<Scratch>(format("replica%d", i)));
  }
  auto fleet = seedFleet(dirs[0]->path.string(), std::string(kMasterKey), Shape{}, *url);
  if (!fleet) {
    return fail(fleet.error());
  }
  std::vector<std::unique_ptr<ServerProcess>> replicas;
  for (size_t i = 0; i < kReplicas; ++i) {
    std::string dir = dirs[i]->path.string();
    auto p = ServerProcess::start({binary,
                                   dir,
                                   std::string(kMasterKey),
                                   format("%d-%d", i * kCoresEach, i * kCoresEach + 1),
                                   dir + "/server.log",
                                   {},
                                   *url});
    if (!p) {
      return fail(p.error());
    }
    replicas.push_back(std::move(*p));
  }
  std::vector<PollingAgent> agents;
  for (const SeededAgent& a : fleet->agents) {
    agents.push_back({a.edge ? "/edge/config" : "/site/config", a.token});
  }
  say(format("%d agents, %d replicas on cores 0-%d (%d each)", agents.size(), kReplicas,
             kReplicas * kCoresEach - 1, kCoresEach));

  double spread = -1;
  {
    std::vector<std::vector<PollingAgent>> shares(kReplicas);
    for (size_t i = 0; i < agents.size(); ++i) {
      shares[i % kReplicas].push_back(agents[i]);
    }
    std::vector<std::unique_ptr<PollFleet>> fleets;
    for (size_t i = 0; i < kReplicas; ++i) {
      fleets.push_back(
          std::make_unique<PollFleet>(replicas[i]->port(), std::move(shares[i]), kPollThreads));
    }
    if (!park(fleets)) {
      return fail("not every poll parked on the replicas");
    }
    spread = worstOf(*replicas[0], *fleet, fleets, 0, "three replicas");
  }
  std::vector<const ServerProcess*> all;
  for (auto& p : replicas) {
    all.push_back(p.get());
  }
  double sharedRate = writesPerSecond(all, *fleet, *url, "writes on three replicas at once");
  for (size_t i = 1; i < kReplicas; ++i) {
    replicas[i]->stop();
  }
  double alone = -1;
  {
    std::vector<std::unique_ptr<PollFleet>> fleets;
    fleets.push_back(std::make_unique<PollFleet>(replicas[0]->port(), agents, kPollThreads));
    if (!park(fleets)) {
      return fail("not every poll parked on the replica alone");
    }
    alone = worstOf(*replicas[0], *fleet, fleets, 10, "one replica alone");
  }
  double aloneRate =
      writesPerSecond({replicas[0].get()}, *fleet, *url, "writes on one replica alone");
  say(
      format("\nwake-up p99, worst of %d changes: three replicas %.1f ms, one replica alone "
             "%.1f ms; difference %.1f ms (target: at most 100 ms)",
             kRounds, spread, alone, spread - alone));
  say(
      format("configuration writes: three replicas at once %.0f/s, one replica alone %.0f/s "
             "(commits per second)",
             sharedRate, aloneRate));
  return {};
}

}  // namespace
}  // namespace lf::bench

int main() {
  auto done = lf::bench::run(LF_BINARY);
  if (!done) {
    std::fprintf(stderr, "bench_replicas: %s\n", done.error().message().c_str());
    return 1;
  }
  return 0;
}
