// Mapping validation figures: one new mapping validated against an edge that already carries
// 1,000, 10,000 or 100,000 mappings (mostly websites by hostname on 443, some single tcp ports,
// some tcp ranges). The collision passes compare with every stored mapping, so the time per
// validation grows linearly; the reported BigO line gives the cost per stored mapping.
// The list cleaners get 1,000, 10,000 or 100,000 entries from a request body; their time grows
// linearly with the entries too.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "server/network/validate.hpp"

namespace lf {
namespace {

constexpr const char* kOrg = "0a1b2c3d4e5f";
constexpr const char* kEdge = "e00000000001";

model::Target target(const state& st, int64_t i) {
  const model::Site& site = st.Sites[static_cast<size_t>(i) % st.Sites.size()];
  return model::Target{site.ID, fmt::format("10.{}.{}.20", i % 200, (i / 200) % 250), 8080};
}

// Stored mapping i: seven in ten are websites by hostname, two single tcp ports and one a tcp
// range of ten ports; tcp ones are spread over addresses of the edge so that none collide.
model::Mapping storedMapping(const state& st, int64_t i) {
  model::Mapping m;
  m.ID = fmt::format("m{:011x}", i);
  m.OrgID = kOrg;
  m.EdgeID = kEdge;
  m.Enabled = true;
  m.Targets = {target(st, i)};
  int64_t kind = i % 10;
  if (kind < 7) {
    m.Proto = "https";
    m.BindIP = "0.0.0.0";
    m.Port = 443;
    m.Hostname = fmt::format("app-{}.team-{}.example.com", i, i % 10);
    m.Name = m.Hostname;
    m.RedirectHTTP = i % 2 == 0;
  } else if (kind < 9) {
    int64_t k = i / 10 * 2 + (kind - 7);
    m.Proto = "tcp";
    m.BindIP = fmt::format("10.1.{}.{}", k / 40000 / 250, k / 40000 % 250 + 1);
    m.Port = 10000 + k % 40000;
    m.Name = fmt::format("tcp {}", i);
  } else {
    int64_t r = i / 10;
    m.Proto = "tcp";
    m.BindIP = fmt::format("10.2.{}.{}", r / 1500 / 250, r / 1500 % 250 + 1);
    m.Port = 50000 + r % 1500 * 10;
    m.PortEnd = m.Port + 9;
    m.Name = fmt::format("range {}", i);
  }
  return m;
}

state stateWith(int64_t count) {
  state st;
  Org org;
  org.ID = kOrg;
  org.Name = "Bench";
  st.Orgs = {org};
  model::Edge edge;
  edge.ID = kEdge;
  edge.Name = "edge";
  st.Edges = {edge};
  for (int64_t i = 0; i < 50; ++i) {
    model::Site s;
    s.ID = fmt::format("s{:011x}", i);
    s.OrgID = kOrg;
    s.Name = fmt::format("site {}", i);
    st.Sites.push_back(s);
  }
  for (int64_t i = 0; i < 10; ++i) {
    model::Domain d;
    d.ID = fmt::format("d{:011x}", i);
    d.OrgID = kOrg;
    d.Name = i == 9 ? "example.com" : fmt::format("example-{}.org", i);
    st.Domains.push_back(d);
  }
  st.Mappings.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    st.Mappings.push_back(storedMapping(st, i));
  }
  return st;
}

model::Mapping newWebsite(const state& st) {
  model::Mapping m;
  m.Proto = "https";
  m.EdgeID = kEdge;
  m.Port = 443;
  m.Hostname = "New.Team-1.Example.com";
  m.Targets = {target(st, 7)};
  m.Enabled = true;
  m.Tags = {"prod", "team-1"};
  m.Auth.SSO = true;
  m.RedirectHTTP = true;
  return m;
}

model::Mapping newTCPPort(const state& st) {
  model::Mapping m;
  m.Proto = "tcp";
  m.EdgeID = kEdge;
  m.Port = 9000;
  m.Targets = {target(st, 3)};
  m.Enabled = true;
  return m;
}

void run(benchmark::State& bench, model::Mapping (*make)(const state&)) {
  const state st = stateWith(bench.range(0));
  const Org& org = st.Orgs[0];
  const model::Mapping input = make(st);
  for (auto _ : bench) {
    model::Mapping m = input;
    Status ok = validateMapping(org, m, st);
    if (!ok) {
      bench.SkipWithError(ok.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(m);
  }
  bench.SetComplexityN(bench.range(0));
  bench.SetItemsProcessed(bench.iterations() * bench.range(0));
}

void BM_ValidateNewWebsite(benchmark::State& bench) { run(bench, newWebsite); }
void BM_ValidateNewTCPPort(benchmark::State& bench) { run(bench, newTCPPort); }

BENCHMARK(BM_ValidateNewWebsite)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_ValidateNewTCPPort)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

// Distinct entries of one length sharing a long prefix, the costliest to tell apart; with
// `repeats`, every other one repeats an earlier entry in upper case.
std::vector<std::string> entries(int64_t count, bool repeats) {
  std::vector<std::string> list;
  list.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    int64_t k = repeats && i % 2 == 1 ? i / 2 : i;
    std::string e = fmt::format("an-entry-of-some-length-{:06}", k);
    list.push_back(repeats && i % 2 == 1 ? fmt::format("AN-ENTRY-OF-SOME-LENGTH-{:06}", k) : e);
  }
  return list;
}

void BM_NormalizeTags(benchmark::State& bench) {
  const std::vector<std::string> tags = entries(bench.range(0), false);
  for (auto _ : bench) {
    benchmark::DoNotOptimize(normalizeTags(tags));
  }
  bench.SetComplexityN(bench.range(0));
  bench.SetItemsProcessed(bench.iterations() * bench.range(0));
}

void BM_ListFromCSV(benchmark::State& bench) {
  const std::vector<std::string> list = entries(bench.range(0), true);
  for (auto _ : bench) {
    benchmark::DoNotOptimize(listFromCSV(list));
  }
  bench.SetComplexityN(bench.range(0));
  bench.SetItemsProcessed(bench.iterations() * bench.range(0));
}

BENCHMARK(BM_NormalizeTags)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_ListFromCSV)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

}  // namespace
}  // namespace lf
