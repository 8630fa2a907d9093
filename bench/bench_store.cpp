// Entity store figures on real SQLite files: a save after one changed mapping (a full one and
// one of the marked record alone, as the API routes save), beside a bare one-row transaction
// measured in the same run, a save with no change at all, and loading the whole configuration
// at start. Each runs at several sizes so the cost per record shows; items are records compared
// or rows read, bytes their plain JSON. Then how long a save takes while another thread writes
// log rows, and during the retention purge.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "server/state/state.hpp"
#include "server/store/db.hpp"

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

// The server empties the database's log once a second (its seen writer does); the save loops
// here do the same outside the timed part, so the log stays the size it has in the server.
class LogCheckpoints {
 public:
  explicit LogCheckpoints(std::function<void()> checkpoint) : checkpoint_(std::move(checkpoint)) {}

  void onceASecond(benchmark::State& bs) {
    auto now = std::chrono::steady_clock::now();
    if (now - last_ >= std::chrono::seconds(1)) {
      bs.PauseTiming();
      checkpoint_();
      bs.ResumeTiming();
      last_ = std::chrono::steady_clock::now();
    }
  }

 private:
  std::function<void()> checkpoint_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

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

// The same change saved as the API and agent paths save: only the marked mapping is compared
// and written, so the time stays flat as the state grows.
void BM_PersistTouchedOneChange(benchmark::State& bs) {
  auto n = static_cast<uint64_t>(bs.range(0));
  BenchDir dir;
  state st = makeState(n);
  auto db = storeWith(bs, dir, st);
  if (!db) {
    return;
  }
  TouchedRows touched;
  LogCheckpoints checkpoints([&] { db->checkpoint(); });
  uint64_t i = 0;
  for (auto _ : bs) {
    checkpoints.onceASecond(bs);
    model::Mapping& m = st.Mappings[(i * 7919) % n];
    m.Name = fmt::format("renamed {}", i);
    ++i;
    touched.add(m);
    if (auto s = db->persistTouched(st, touched); !s) {
      bs.SkipWithError(s.error().message().c_str());
      break;
    }
    touched.clear();
  }
  bs.counters["rows"] = static_cast<double>(rowsOf(st));
  bs.SetComplexityN(rowsOf(st));
  bs.counters["transactions"] = static_cast<double>(db->transactions());
}
BENCHMARK(BM_PersistTouchedOneChange)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::o1);

// A file with the store's connection settings and nothing but `schema`, on one connection.
class BareFile {
 public:
  // False after an error, which ends the benchmark.
  bool open(benchmark::State& bs, std::string_view schema) {
    auto pool = sqlite::Pool::open(dir_.db(), 1);
    if (!pool) {
      bs.SkipWithError(pool.error().message().c_str());
      return false;
    }
    pool_ = std::move(*pool);
    auto lease = pool_->acquire();
    if (!lease || !(*lease)->exec(schema)) {
      bs.SkipWithError("no table");
      return false;
    }
    lease_.emplace(std::move(*lease));
    return true;
  }
  sqlite::Conn* conn() { return &**lease_; }

 private:
  BenchDir dir_;
  std::unique_ptr<sqlite::Pool> pool_;
  std::optional<sqlite::Pool::Lease> lease_;
};

// The floor under every save: one row of about a mapping's size upserted in its own write
// transaction, on a file with the store's settings and nothing else.
void BM_BareOneRowTransaction(benchmark::State& bs) {
  BareFile file;
  if (!file.open(bs, "CREATE TABLE t (id TEXT PRIMARY KEY, data TEXT NOT NULL)")) {
    return;
  }
  sqlite::Conn* conn = file.conn();
  std::string data(900, 'x');
  LogCheckpoints checkpoints([&] { (void)conn->exec("PRAGMA wal_checkpoint(PASSIVE)"); });
  uint64_t i = 0;
  for (auto _ : bs) {
    checkpoints.onceASecond(bs);
    auto tx = sqlite::Tx::begin(*conn);
    auto up = conn->cached(
        "INSERT INTO t (id, data) VALUES (?, ?) ON CONFLICT (id) DO UPDATE SET data = "
        "excluded.data");
    data[0] = static_cast<char>('a' + i % 26);
    if (!tx || !up || !(*up)->bindAll(idOf('m', i++ % 1000), std::string_view(data)) ||
        !(*up)->run() || !tx->commit()) {
      bs.SkipWithError("the transaction failed");
      break;
    }
  }
}
BENCHMARK(BM_BareOneRowTransaction)->Unit(benchmark::kMicrosecond);

// The same transaction in the store's own table shape, without the store: one row of about a
// mapping's size with its revision and the configuration's revision beside it. The revision
// row makes it write two pages where the bare row writes one; the marked save costs what this
// costs plus finding and encoding the record.
void BM_BareRowWithRevisions(benchmark::State& bs) {
  BareFile file;
  if (!file.open(bs,
                 "CREATE TABLE t (id TEXT PRIMARY KEY, data TEXT NOT NULL, rev INTEGER NOT NULL); "
                 "CREATE TABLE meta (k TEXT PRIMARY KEY, v TEXT NOT NULL)")) {
    return;
  }
  sqlite::Conn* conn = file.conn();
  std::string data(900, 'x');
  for (uint64_t i = 0; i < 10000; ++i) {
    auto put = conn->cached("INSERT INTO t (id, data, rev) VALUES (?, ?, 0)");
    if (!put || !(*put)->bindAll(idOf('m', i), std::string_view(data)) || !(*put)->run()) {
      bs.SkipWithError("filling the table failed");
      return;
    }
  }
  LogCheckpoints checkpoints([&] { (void)conn->exec("PRAGMA wal_checkpoint(PASSIVE)"); });
  int64_t rev = 0;
  for (auto _ : bs) {
    checkpoints.onceASecond(bs);
    ++rev;
    auto tx = sqlite::Tx::begin(*conn);
    auto up = conn->cached(
        "INSERT INTO t (id, data, rev) VALUES (?, ?, ?) ON CONFLICT (id) DO UPDATE SET data = "
        "excluded.data, rev = excluded.rev");
    auto meta = conn->cached(
        "INSERT INTO meta (k, v) VALUES ('revision', ?) ON CONFLICT (k) DO UPDATE SET v = "
        "excluded.v");
    data[0] = static_cast<char>('a' + rev % 26);
    if (!tx || !up || !meta ||
        !(*up)->bindAll(idOf('m', (rev * 7919) % 10000), std::string_view(data), rev) ||
        !(*up)->run() || !(*meta)->bindAll(std::to_string(rev)) || !(*meta)->run() ||
        !tx->commit()) {
      bs.SkipWithError("the transaction failed");
      break;
    }
  }
}
BENCHMARK(BM_BareRowWithRevisions)->Unit(benchmark::kMicrosecond);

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
    db->close();
    auto conn = sqlite::Conn::open(dir.db());
    if (conn) {
      auto sum = conn->prepare("SELECT sum(length(data)) FROM entities");
      if (sum && sum->step().value_or(false)) {
        bytes = sum->int64(0);
      }
    }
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

// The time of each save, reported as the benchmark's time (their mean) plus the slowest and
// the 99th percentile.
class SaveTimes {
 public:
  // One save of a renamed mapping; false after an error, which ends the benchmark.
  bool save(benchmark::State& bs, DB& db, state& st) {
    st.Mappings[(times_.size() * 7919) % st.Mappings.size()].Name =
        fmt::format("renamed {}", times_.size());
    ++st.Version;
    auto began = std::chrono::steady_clock::now();
    auto saved = db.persist(st);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    if (!saved) {
      bs.SkipWithError(saved.error().message().c_str());
      return false;
    }
    bs.SetIterationTime(took.count());
    times_.push_back(took.count());
    return true;
  }

  void report(benchmark::State& bs) {
    if (times_.empty()) {
      return;
    }
    std::sort(times_.begin(), times_.end());
    bs.counters["max_ms"] = times_.back() * 1000;
    bs.counters["p99_ms"] = times_[times_.size() * 99 / 100] * 1000;
  }

 private:
  std::vector<double> times_;
};

// Saves while another thread writes full access batches (8,000 entries, about a request body
// of 1 MiB) back to back.
void BM_PersistBesideAccessBatches(benchmark::State& bs) {
  BenchDir dir;
  state st = makeState(1000);
  auto db = storeWith(bs, dir, st);
  if (!db) {
    return;
  }
  model::LogEntry entry;
  entry.Mapping = st.Mappings[0].ID;
  entry.OrgID = st.Orgs[0].ID;
  entry.Remote = "198.51.100.23";
  entry.Method = "GET";
  entry.Host = st.Mappings[0].Hostname;
  entry.Path = "/api/v1/items?page=2";
  entry.Status = 200;
  entry.Result = "ok";
  std::vector<model::LogEntry> batch(8000, entry);
  std::atomic<bool> done{false};
  std::atomic<int64_t> batches{0};
  std::thread writer([&] {
    while (!done) {
      if (db->addAccess(batch)) {
        ++batches;
      }
    }
  });
  SaveTimes times;
  for (auto _ : bs) {
    if (!times.save(bs, *db, st)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  done = true;
  writer.join();
  times.report(bs);
  bs.counters["access_batches"] = static_cast<double>(batches);
}
BENCHMARK(BM_PersistBesideAccessBatches)
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond);

// Saves while the retention purge removes a million old access rows.
void BM_PersistDuringPurge(benchmark::State& bs) {
  constexpr int64_t kOldRows = 1000000;
  BenchDir dir;
  state st = makeState(1000);
  auto db = storeWith(bs, dir, st);
  if (!db) {
    return;
  }
  {
    auto conn = db->sql().acquire();
    if (!conn || !(*conn)->exec(
                     fmt::format("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n "
                                 "WHERE x < {}) INSERT INTO access_log (ts, org_id, mapping, path) "
                                 "SELECT x, 'o', 'm', '/old/path' FROM n",
                                 kOldRows))) {
      bs.SkipWithError("filling the access log failed");
      return;
    }
  }
  std::atomic<bool> purging{true};
  std::thread purger([&] {
    db->purge(30, 365, [] { return false; });
    purging = false;
  });
  SaveTimes times;
  int64_t duringPurge = 0;
  for (auto _ : bs) {
    if (!times.save(bs, *db, st)) {
      break;
    }
    duringPurge += purging ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  purger.join();
  times.report(bs);
  bs.counters["saves_during_purge"] = static_cast<double>(duringPurge);
}
BENCHMARK(BM_PersistDuringPurge)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lf
