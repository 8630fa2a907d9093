// How long one alert evaluation keeps the server's mu at fleet size, which is how long every
// request that needs the lock may wait on each tick. Two loads on a real server and store:
// 10,000 mappings whose organization asks for spike checks and a daily limit (an hour of minute
// rows each, and all of them over the limit, so 10,000 alerts stay open), and an organization
// whose mail domain has 8 DMARC reports of 120,000 records from the last 30 days. The counter
// mu_hold_ms is the longest wait for mu seen while the evaluations ran; the time is that of a
// whole evaluation, most of it the store's queries.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/crypto.hpp"
#include "base/format.hpp"
#include "base/sqlite/sqlite.hpp"
#include "mutex_probe.hpp"
#include "server/alerts/alerts.hpp"
#include "server/core/server.hpp"
#include "server/store/event_store.hpp"

namespace lf {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMappings = 10000;
constexpr int64_t kMinuteRows = 60;
constexpr size_t kReports = 8;
constexpr size_t kRecords = 120000;

void check(const Status& st) {
  if (!st) {
    throw std::runtime_error(st.error().message());
  }
}

struct BenchServer {
  fs::path dir = fs::temp_directory_path() / ("lanterfell-bench-" + randHex(8));
  std::unique_ptr<Server> srv;
  model::Edge edge;

  BenchServer() {
    Options o;
    o.MasterKey = "bench master key";
    o.AlertInterval = std::chrono::hours(24);  // only the benchmark evaluates
    auto s = Server::New(dir.string(), o);
    if (!s) {
      throw std::runtime_error(s.error().message());
    }
    srv = std::move(*s);
    edge.ID = newID();
    edge.Name = "edge";
    edge.Token = randHex(24);
    edge.AuthKey = randHex(32);
    edge.TunnelIP = "100.89.0.1";
    MutexLock lock(srv->mu);
    srv->st.Edges.push_back(edge);
    check(srv->bump());
  }
  ~BenchServer() {
    srv.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// One organization with a spike factor and a 1 MB daily limit, its mappings on the edge, an
// hour of quiet minute rows and 2 MB in the current hour for each.
struct TrafficFleet : BenchServer {
  TrafficFleet() {
    Org org{newID(), "traffic", false, 0, 0, 3, 1};
    std::vector<std::string> ids;
    {
      MutexLock lock(srv->mu);
      srv->st.Orgs.push_back(org);
      for (size_t i = 0; i < kMappings; ++i) {
        model::Mapping m;
        m.ID = newID();
        m.OrgID = org.ID;
        m.Name = fmt::format("service {}", i);
        m.EdgeID = edge.ID;
        m.Enabled = true;
        ids.push_back(m.ID);
        srv->st.Mappings.push_back(std::move(m));
      }
      check(srv->bump());
    }
    int64_t minute = Time::now().unixSeconds() / 60;
    // Written straight into the events file: far more rows than reports would add in a run.
    auto events = sqlite::Conn::open((dir / "lanterfell-events.db").string());
    if (!events) {
      throw std::runtime_error(events.error().message());
    }
    check([&](sqlite::Conn& conn) -> Status {
      auto tx = sqlite::Tx::begin(conn);
      auto minutes = conn.prepare(
          "INSERT INTO traffic_minutely (mapping, minute, conns, bytes_in, bytes_out) "
          "VALUES (?, ?, 1, 1000, 1000)");
      auto hours = conn.prepare(
          "INSERT INTO traffic_hourly (mapping, hour, conns, bytes_in, bytes_out) "
          "VALUES (?, ?, 1, 1048576, 1048576)");
      if (!tx || !minutes || !hours) {
        return fail(errorf("traffic rows: cannot prepare"));
      }
      for (const std::string& id : ids) {
        for (int64_t k = 0; k < kMinuteRows; ++k) {
          minutes->reset();
          check(minutes->bindAll(std::string_view(id), minute - k));
          check(minutes->run());
        }
        hours->reset();
        check(hours->bindAll(std::string_view(id), minute / 60));
        check(hours->run());
      }
      return tx->commit();
    }(*events));
  }
};

// One organization with a DKIM key for example.org, a relay, and large reports on the domain.
struct DMARCReports : BenchServer {
  DMARCReports() {
    Org org{newID(), "mail", false, 0, 0, 0, 0};
    {
      MutexLock lock(srv->mu);
      srv->st.Orgs.push_back(org);
      model::DKIMKey key;
      key.ID = newID();
      key.OrgID = org.ID;
      key.Domain = "example.org";
      key.Selector = "lf";
      srv->st.DKIM.push_back(key);
      model::MailEgress relay;
      relay.ID = newID();
      relay.OrgID = org.ID;
      relay.Name = "relay";
      relay.SourceIP = "192.0.2.1";
      srv->st.MailEgress.push_back(relay);
      check(srv->bump());
    }
    for (size_t r = 0; r < kReports; ++r) {
      dmarc::Report report;
      report.Org = fmt::format("Receiver {}", r);
      report.ReportID = std::to_string(r);
      report.End = Time::now().add(-std::chrono::hours(24 * static_cast<int64_t>(r + 1)));
      report.Begin = report.End.add(-std::chrono::hours(24));
      report.Domain = "example.org";
      report.Policy.P = "none";
      report.Policy.Pct = 100;
      // The relay's own mail fails, so the domain raises a problem on every tick.
      report.Records.push_back(
          dmarc::Record{"192.0.2.1", 30, "none", "fail", "fail", "example.org", "", {}, {}});
      for (size_t i = 1; i < kRecords; ++i) {
        report.Records.push_back(
            dmarc::Record{fmt::format("10.{}.{}.{}", i >> 16 & 255, i >> 8 & 255, i & 255),
                          3,
                          "none",
                          i % 3 == 0 ? "fail" : "pass",
                          "fail",
                          "example.org",
                          "",
                          {},
                          {}});
      }
      if (auto added = srv->events().addDMARC(org.ID, report); !added) {
        throw std::runtime_error(added.error().message());
      }
    }
  }
};

template <class Load>
void evaluations(benchmark::State& state) {
  static Load load;
  Server& srv = *load.srv;
  evaluateAlerts(srv, Time::now());  // opens the alerts: later ticks are the steady state
  bench::MutexProbe probe(srv.mu);
  for (auto _ : state) {
    evaluateAlerts(srv, Time::now());
    // The pause between two of the server's ticks, so the probe measures one evaluation's hold
    // and not several back to back.
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    state.ResumeTiming();
  }
  state.counters["mu_hold_ms"] = std::chrono::duration<double, std::milli>(probe.longest()).count();
}

void BM_AlertsTenThousandMappingsWithThresholds(benchmark::State& state) {
  evaluations<TrafficFleet>(state);
}
BENCHMARK(BM_AlertsTenThousandMappingsWithThresholds)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_AlertsEightLargeDMARCReports(benchmark::State& state) { evaluations<DMARCReports>(state); }
BENCHMARK(BM_AlertsEightLargeDMARCReports)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace lf
