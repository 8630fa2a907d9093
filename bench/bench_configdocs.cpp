// Configuration document figures for a fleet of 100 organizations and 100 edges (each open to
// ten of the organizations) with 9,900 or 14,900 sites holding public keys and tunnel
// addresses and 1,000 mappings targeting them: the snapshot built once per version under the
// lock, then every edge's and every site's document built from it and encoded, which happens
// outside the lock spread over the I/O threads. The snapshot's time grows linearly with the
// sites.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "server/agents/configdocs.hpp"
#include "server/state/state.hpp"

namespace lf {
namespace {

constexpr int kOrgs = 100;
constexpr int kEdges = 100;
constexpr int kMappings = 1000;

state fleet(int sites) {
  state st;
  st.Version = 42;
  st.Settings.DashboardURL = "https://dash.example.com";
  for (int e = 0; e < kEdges; ++e) {
    model::Edge& edge = st.Edges.emplace_back();
    edge.ID = fmt::format("e{:011x}", e);
    edge.Name = fmt::format("edge {}", e);
    edge.AuthKey = std::string(64, 'a');
    edge.TunnelAddr = fmt::format("edge{}.example.com:51820", e);
    edge.TunnelIP = fmt::format("100.89.0.{}", e + 1);
    edge.PublicKey = std::string(44, 'E');
    for (int k = 0; k < 10; ++k) {
      edge.OrgIDs.push_back(fmt::format("o{:011x}", (e + k * 10) % kOrgs));
    }
  }
  for (int s = 0; s < sites; ++s) {
    model::Site& site = st.Sites.emplace_back();
    site.ID = fmt::format("s{:011x}", s);
    site.OrgID = fmt::format("o{:011x}", s % kOrgs);
    site.Name = fmt::format("site {}", s);
    site.Token = std::string(48, 'b');
    site.TunnelIP = fmt::format("100.89.{}.{}", 1 + s / 250, 1 + s % 250);
    site.PublicKey = fmt::format("{:0>44}", s);
  }
  for (int m = 0; m < kMappings; ++m) {
    model::Mapping& mapping = st.Mappings.emplace_back();
    mapping.ID = fmt::format("m{:011x}", m);
    mapping.OrgID = fmt::format("o{:011x}", m % kOrgs);
    mapping.Proto = "https";
    mapping.EdgeID = fmt::format("e{:011x}", m % kEdges);
    mapping.BindIP = "0.0.0.0";
    mapping.Port = 443;
    mapping.Hostname = fmt::format("app{}.example.com", m);
    mapping.Enabled = true;
    mapping.Targets = {{fmt::format("s{:011x}", (m * 7) % sites), "10.0.0.1", 8080}};
  }
  return st;
}

void BM_Snapshot(benchmark::State& bs) {
  state st = fleet(static_cast<int>(bs.range(0)));
  for (auto _ : bs) {
    benchmark::DoNotOptimize(buildConfigSnapshot(st));
  }
  bs.SetComplexityN(bs.range(0));
}
BENCHMARK(BM_Snapshot)
    ->Arg(9900)
    ->Arg(14900)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// Every edge's document, encoded (what the cache holds per version).
void BM_EveryEdgeDocument(benchmark::State& bs) {
  state st = fleet(static_cast<int>(bs.range(0)));
  auto snap = buildConfigSnapshot(st);
  size_t bytes = 0;
  for (auto _ : bs) {
    bytes = 0;
    for (size_t e = 0; e < snap->Edges.size(); ++e) {
      bytes += json::encode(edgeConfig(*snap, e)).size();
    }
  }
  bs.counters["bytes/edge"] = static_cast<double>(bytes) / kEdges;
}
BENCHMARK(BM_EveryEdgeDocument)->Arg(9900)->Arg(14900)->Unit(benchmark::kMillisecond);

void BM_EverySiteDocument(benchmark::State& bs) {
  state st = fleet(static_cast<int>(bs.range(0)));
  auto snap = buildConfigSnapshot(st);
  for (auto _ : bs) {
    for (size_t s = 0; s < snap->Sites.size(); ++s) {
      benchmark::DoNotOptimize(json::encode(siteConfig(*snap, s)));
    }
  }
}
BENCHMARK(BM_EverySiteDocument)->Arg(9900)->Arg(14900)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lf
