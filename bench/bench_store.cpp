// Entity store figures on a real SQLite file: a save after one changed mapping, a save with no
// change at all, and loading the whole configuration at start. Each runs at several sizes so
// the cost per record shows; items are records compared or rows read, bytes their plain JSON.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/crypto.hpp"
#include "server/db.hpp"
#include "server/state.hpp"

namespace lf {
namespace {

namespace fs = std::filesystem;

class BenchDir {
 public:
  BenchDir() : path_(fs::temp_directory_path() / ("lanterfell-bench-" + randHex(8))) {
    fs::create_directories(path_);
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  std::string db() const { return (path_ / "lanterfell.db").string(); }

 private:
  fs::path path_;
};

// Ids spread like random ones (12 hex digits) but repeatable between runs.
std::string idOf(char prefix, uint64_t i) {
  return fmt::format("{}{:011x}", prefix, (i * 0x9E3779B97F4A7C15ull) >> 20);
}

model::Mapping makeMapping(uint64_t i, const state& st) {
  const auto& site = [&](uint64_t k) -> const std::string& {
    return st.Sites[k % st.Sites.size()].ID;
  };
  model::Mapping m;
  m.ID = idOf('m', i);
  m.OrgID = st.Orgs[0].ID;
  m.Name = fmt::format("service {}", i);
  m.Proto = "https";
  m.EdgeID = st.Edges[i % st.Edges.size()].ID;
  m.Port = 443;
  m.Hostname = fmt::format("app-{}.team-{}.example.com", i, i % 37);
  m.Targets = {{site(i), fmt::format("10.{}.{}.{}", i % 200, (i / 200) % 250, 10), 8080},
               {site(i + 1), fmt::format("10.{}.{}.{}", i % 200, (i / 200) % 250, 11), 8080}};
  m.Enabled = true;
  m.Tags = {"prod", fmt::format("team-{}", i % 37)};
  m.Auth.SSO = true;
  m.Auth.Email = i % 3 == 0;
  m.Auth.AllowedRoles = {st.Roles[0].ID};
  m.Auth.AllowedMails = {"@example.com", fmt::format("ops{}@partner.example.org", i % 11)};
  m.Auth.SessionHours = 24;
  m.AuthEpoch = static_cast<int64_t>(i % 5);
  m.Rules = {{"deny", "path", "/admin"}, {"allow", "ip", "192.0.2.0/24"}};
  m.RedirectHTTP = true;
  m.HealthPath = "/healthz";
  m.HealthSeconds = 30;
  return m;
}

// A configuration with `mappings` mappings, one site per hundred of them and four edges; edge
// and site tokens are sealed at rest, so saving and loading them seals and opens.
state makeState(uint64_t mappings) {
  state st;
  st.Version = 1;
  st.Settings.DashboardURL = "https://lanterfell.example.com";
  st.Orgs.push_back(Org{idOf('o', 0), "Default", false, 0, 0, 0, 0});
  st.Roles.push_back(Role{idOf('r', 0), st.Orgs[0].ID, "Admin", true, true});
  st.Roles.push_back(Role{idOf('r', 1), st.Orgs[0].ID, "Member", false, true});
  for (uint64_t i = 0; i < 4; ++i) {
    model::Edge e;
    e.ID = idOf('e', i);
    e.Name = fmt::format("edge-{}", i);
    e.Token = randHex(24);
    e.TunnelAddr = fmt::format("edge-{}.example.com:51820", i);
    e.TunnelIP = fmt::format("100.64.0.{}", i + 1);
    e.OrgIDs = {st.Orgs[0].ID};
    e.IPs = {fmt::format("203.0.113.{}", i + 1)};
    st.Edges.push_back(std::move(e));
  }
  for (uint64_t i = 0; i < std::max<uint64_t>(2, mappings / 100); ++i) {
    model::Site s;
    s.ID = idOf('s', i);
    s.OrgID = st.Orgs[0].ID;
    s.Name = fmt::format("site-{}", i);
    s.Token = randHex(24);
    s.Connected = {st.Edges[i % st.Edges.size()].ID};
    s.TunnelIP = fmt::format("100.64.{}.{}", 1 + i / 250, 1 + i % 250);
    st.Sites.push_back(std::move(s));
  }
  st.Mappings.reserve(mappings);
  for (uint64_t i = 0; i < mappings; ++i) {
    st.Mappings.push_back(makeMapping(i, st));
  }
  return st;
}

int64_t rowsOf(const state& st) {
  return static_cast<int64_t>(1 + st.Orgs.size() + st.Roles.size() + st.Edges.size() +
                              st.Sites.size() + st.Mappings.size());
}

std::unique_ptr<DB> openStore(benchmark::State& bs, const std::string& path) {
  auto box = secretbox::New("bench master key");
  if (!box) {
    bs.SkipWithError(box.error().message().c_str());
    return nullptr;
  }
  auto db = DB::openDB(path, std::move(*box));
  if (!db) {
    bs.SkipWithError(db.error().message().c_str());
    return nullptr;
  }
  return std::move(*db);
}

// Fills a fresh store with the state, every row new.
std::unique_ptr<DB> storeWith(benchmark::State& bs, const BenchDir& dir, const state& st) {
  auto db = openStore(bs, dir.db());
  if (db) {
    if (auto s = db->persist(st); !s) {
      bs.SkipWithError(s.error().message().c_str());
      return nullptr;
    }
  }
  return db;
}

void reportPersist(benchmark::State& bs, const state& st) {
  int64_t rows = rowsOf(st);
  bs.counters["rows"] = static_cast<double>(rows);
  bs.SetComplexityN(rows);
  bs.SetItemsProcessed(static_cast<int64_t>(bs.iterations()) * rows);
  bs.SetBytesProcessed(static_cast<int64_t>(bs.iterations()) *
                       static_cast<int64_t>(json::encode(st).size()));
}

// A save after one mapping was renamed: every record is encoded and compared, one row and the
// version are written.
void BM_PersistOneChange(benchmark::State& bs) {
  auto n = static_cast<uint64_t>(bs.range(0));
  BenchDir dir;
  state st = makeState(n);
  auto db = storeWith(bs, dir, st);
  if (!db) {
    return;
  }
  uint64_t i = 0;
  for (auto _ : bs) {
    st.Mappings[(i * 7919) % n].Name = fmt::format("renamed {}", i);
    ++i;
    ++st.Version;
    if (auto s = db->persist(st); !s) {
      bs.SkipWithError(s.error().message().c_str());
      break;
    }
  }
  reportPersist(bs, st);
  bs.counters["transactions"] = static_cast<double>(db->transactions());
}
BENCHMARK(BM_PersistOneChange)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// A save with nothing changed: every record is encoded and compared, nothing is written.
void BM_PersistNoChange(benchmark::State& bs) {
  auto n = static_cast<uint64_t>(bs.range(0));
  BenchDir dir;
  state st = makeState(n);
  auto db = storeWith(bs, dir, st);
  if (!db) {
    return;
  }
  uint64_t before = db->transactions();
  for (auto _ : bs) {
    if (auto s = db->persist(st); !s) {
      bs.SkipWithError(s.error().message().c_str());
      break;
    }
  }
  if (db->transactions() != before) {
    bs.SkipWithError("a save without changes wrote to the database");
  }
  reportPersist(bs, st);
}
BENCHMARK(BM_PersistNoChange)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// Start-up: open the file and load every row into an empty state.
void BM_Load(benchmark::State& bs) {
  auto n = static_cast<uint64_t>(bs.range(0));
  BenchDir dir;
  int64_t rows = 0;
  int64_t bytes = 0;
  {
    state st = makeState(n);
    rows = rowsOf(st);
    auto db = storeWith(bs, dir, st);
    if (!db) {
      return;
    }
    auto conn = db->sql().acquire();
    if (conn) {
      auto sum = (*conn)->prepare("SELECT sum(length(data)) FROM entities");
      if (sum && sum->step().value_or(false)) {
        bytes = sum->int64(0);
      }
    }
    db->close();
  }
  for (auto _ : bs) {
    auto db = openStore(bs, dir.db());
    if (!db) {
      break;
    }
    auto fresh = std::make_unique<state>();
    auto found = db->load(*fresh);
    if (!found || !*found || fresh->Mappings.size() != n) {
      bs.SkipWithError(found ? "load did not read every mapping" : found.error().message().c_str());
      break;
    }
    bs.PauseTiming();
    db->close();
    fresh.reset();
    db.reset();
    bs.ResumeTiming();
  }
  bs.counters["rows"] = static_cast<double>(rows);
  bs.SetComplexityN(rows);
  bs.SetItemsProcessed(static_cast<int64_t>(bs.iterations()) * rows);
  bs.SetBytesProcessed(static_cast<int64_t>(bs.iterations()) * bytes);
}
BENCHMARK(BM_Load)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
}  // namespace lf
