// Agent report handling on a real server and store at fleet size: 100 organizations, 100 edges
// (each open to ten of them), 9,900 sites and 1,000 mappings spread over the edges. One edge
// report carries status and stats for its ten mappings (and ends with a save); one site report
// carries its tunnels and a container (and saves nothing). The handlers are called directly, so
// the figures are the server's own cost per report, most of it under mu. Then an edge report
// among the site reports of the fleet's own mix, the save after a change woke every agent, and
// the full save of an ordinary handler at that size.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/json/serialize.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "server/agents/agent_reports.hpp"
#include "server/core/server.hpp"

namespace lf {
namespace {

namespace fs = std::filesystem;

constexpr size_t kOrgs = 100;
constexpr size_t kEdges = 100;
constexpr size_t kSites = 9900;
constexpr size_t kMappings = 1000;

struct Fleet {
  fs::path dir = fs::temp_directory_path() / ("lanterfell-bench-" + randHex(8));
  std::unique_ptr<Server> srv;
  std::vector<std::string> edgeBodies;  // one report per edge
  std::vector<std::string> edgeTokens;
  std::vector<std::string> siteTokens;

  Fleet() {
    Options o;
    o.MasterKey = "bench master key";
    auto s = Server::New(dir.string(), o);
    if (!s) {
      throw std::runtime_error(s.error().message());
    }
    srv = std::move(*s);
    MutexLock lock(srv->mu);
    fill(srv->st);
    if (auto saved = srv->bump(); !saved) {
      throw std::runtime_error(saved.error().message());
    }
  }
  ~Fleet() {
    srv.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void fill(state& st) {
    for (size_t i = 0; i < kOrgs; ++i) {
      st.Orgs.push_back(Org{newID(), fmt::format("org {}", i), false, 0, 0, 0, 0});
    }
    for (size_t i = 0; i < kEdges; ++i) {
      model::Edge e;
      e.ID = newID();
      e.Name = fmt::format("edge {}", i);
      e.Token = randHex(24);
      e.AuthKey = randHex(32);
      e.TunnelAddr = fmt::format("edge-{}.example.com:51820", i);
      e.TunnelIP = fmt::format("100.89.0.{}", i + 1);
      e.PublicKey = "edge-key";
      for (size_t k = 0; k < 10; ++k) {
        e.OrgIDs.push_back(st.Orgs[(i + k) % kOrgs].ID);
      }
      edgeTokens.push_back(e.Token);
      st.Edges.push_back(std::move(e));
    }
    for (size_t i = 0; i < kSites; ++i) {
      model::Site s;
      s.ID = newID();
      s.OrgID = st.Orgs[i % kOrgs].ID;
      s.Name = fmt::format("site {}", i);
      s.Token = randHex(24);
      s.TunnelIP = fmt::format("100.89.{}.{}", 1 + i / 250, 1 + i % 250);
      s.PublicKey = "site-key";
      siteTokens.push_back(s.Token);
      st.Sites.push_back(std::move(s));
    }
    std::vector<boost::json::object> status(kEdges), stats(kEdges);
    for (size_t i = 0; i < kMappings; ++i) {
      model::Mapping m;
      m.ID = newID();
      m.OrgID = st.Orgs[i % kOrgs].ID;
      m.Name = fmt::format("service {}", i);
      m.Proto = "tcp";
      m.EdgeID = st.Edges[i % kEdges].ID;
      m.BindIP = "0.0.0.0";
      m.Port = static_cast<int64_t>(20000 + i);
      m.Targets = {{st.Sites[i % kSites].ID, "10.0.0.10", 8080}};
      m.Enabled = true;
      status[i % kEdges][m.ID] = {{"error", ""}, {"targets", {{{"healthy", true}}}}};
      stats[i % kEdges][m.ID] = {{"conns", 3},
                                 {"bytesIn", 4096},
                                 {"bytesOut", 65536},
                                 {"sources", {{{"ip", "203.0.113.9"}, {"conns", 3}}}}};
      st.Mappings.push_back(std::move(m));
    }
    for (size_t i = 0; i < kEdges; ++i) {
      edgeBodies.push_back(boost::json::serialize(boost::json::object{{"ips", {"198.51.100.7"}},
                                                                      {"publicKey", "edge-key"},
                                                                      {"status", status[i]},
                                                                      {"stats", stats[i]},
                                                                      {"version", "1.0.0"}}));
    }
  }
};

Fleet& fleet() {
  static Fleet f;
  return f;
}

void post(benchmark::State& bs, void (*handler)(Server&, http::Request&, http::Response&),
          const std::string& token, const std::string& body) {
  http::Request req;
  req.method = "POST";
  req.headers.set("Authorization", "Bearer " + token);
  req.body = body;
  http::Response res;
  handler(*fleet().srv, req, res);
  if (res.status != 200) {
    bs.SkipWithError(res.body.c_str());
  }
}

void BM_EdgeReport(benchmark::State& bs) {
  Fleet& f = fleet();
  size_t i = 0;
  for (auto _ : bs) {
    size_t e = i++ % kEdges;
    post(bs, &postEdgeReport, f.edgeTokens[e], f.edgeBodies[e]);
  }
  bs.SetItemsProcessed(bs.iterations());
}
BENCHMARK(BM_EdgeReport)->Unit(benchmark::kMicrosecond);

void BM_SiteReport(benchmark::State& bs) {
  Fleet& f = fleet();
  const std::string body = boost::json::serialize(boost::json::object{
      {"publicKey", "site-key"},
      {"connected", {"e1"}},
      {"containers", {{{"id", "c1"}, {"name", "web"}, {"image", "nginx"}, {"state", "running"}}}},
      {"version", "1.0.0"}});
  size_t i = 0;
  for (auto _ : bs) {
    post(bs, &postSiteReport, f.siteTokens[i++ % kSites], body);
  }
  bs.SetItemsProcessed(bs.iterations());
}
BENCHMARK(BM_SiteReport)->Unit(benchmark::kMicrosecond);

// The fleet's own mix: every agent reports at the same pace, so an edge report comes after
// about 99 site reports and its save also writes the sites those left in memory. Timed: the
// edge report alone.
void BM_EdgeReportAmongSiteReports(benchmark::State& bs) {
  Fleet& f = fleet();
  const std::string body = boost::json::serialize(
      boost::json::object{{"publicKey", "site-key"}, {"connected", {"e1"}}, {"version", "1.0.0"}});
  size_t i = 0;
  size_t site = 0;
  for (auto _ : bs) {
    bs.PauseTiming();
    for (size_t k = 0; k < kSites / kEdges; ++k) {
      post(bs, &postSiteReport, f.siteTokens[site++ % kSites], body);
    }
    bs.ResumeTiming();
    size_t e = i++ % kEdges;
    post(bs, &postEdgeReport, f.edgeTokens[e], f.edgeBodies[e]);
  }
  bs.SetItemsProcessed(bs.iterations());
}
BENCHMARK(BM_EdgeReportAmongSiteReports)->Unit(benchmark::kMicrosecond);

// The save after a change woke every agent: each answered poll left its agent's sign of life in
// memory, so the next report's save writes a row for every agent.
void BM_SaveAfterEveryAgentPolled(benchmark::State& bs) {
  Fleet& f = fleet();
  Server& s = *f.srv;
  MutexLock lock(s.mu);
  for (auto _ : bs) {
    bs.PauseTiming();
    Time now = Time::now();
    for (model::Edge& e : s.st.Edges) {
      e.LastSeen = now;
      s.touched.add(e);
    }
    for (model::Site& site : s.st.Sites) {
      site.LastSeen = now;
      s.touched.add(site);
    }
    bs.ResumeTiming();
    if (auto saved = s.saveTouched(); !saved) {
      bs.SkipWithError(saved.error().message().c_str());
      break;
    }
  }
  bs.counters["rows"] = static_cast<double>(kEdges + kSites);
}
BENCHMARK(BM_SaveAfterEveryAgentPolled)->Unit(benchmark::kMillisecond);

// The full save every ordinary handler ends with, after one agent's sign of life: each record
// of the fleet is compared with its row, one row is written.
void BM_FullSave(benchmark::State& bs) {
  Fleet& f = fleet();
  Server& s = *f.srv;
  MutexLock lock(s.mu);
  if (auto saved = s.save(); !saved) {  // what the reports before left unsaved
    bs.SkipWithError(saved.error().message().c_str());
    return;
  }
  size_t i = 0;
  for (auto _ : bs) {
    s.st.Sites[i++ % kSites].LastSeen = Time::now();
    if (auto saved = s.save(); !saved) {
      bs.SkipWithError(saved.error().message().c_str());
      break;
    }
  }
  bs.SetItemsProcessed(bs.iterations());
}
BENCHMARK(BM_FullSave)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace lf
