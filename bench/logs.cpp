// Access-log ingestion against the real server: the executable runs as a child on a seeded data
// directory, pinned to four cores, while eight edges post batches of 500 entries to
// POST /edge/logs at once and one more edge asks for its configuration every 10 ms. Printed per
// round: entries stored per second, the configuration answers' latency while idle and during
// the ingest, and, in the same run, the rate of a plain batched SQLite insert of the same rows
// into the same schema (one prepared statement, one transaction per batch), measured just
// before and just after the server's turn.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "agents/process.hpp"
#include "agents/wire.hpp"
#include "base/crypto.hpp"
#include "base/flags.hpp"
#include "base/format.hpp"
#include "base/mutex.hpp"
#include "base/sqlite/sqlite.hpp"
#include "server/core/server.hpp"

namespace lf::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kMasterKey = "bench master key";
constexpr size_t kServerCores = 4;
constexpr size_t kMappingsPerEdge = 4;

struct Settings {
  size_t edges = 8;
  size_t batch = 500;
  std::chrono::seconds ingestFor{10};
  size_t rounds = 3;
  std::string binary = LF_BINARY;
};

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Seeded {
  struct Edge {
    std::string token;
    std::vector<std::string> mappings;
  };
  std::vector<Edge> posters;
  std::string pollerToken;
};

// One organization, the posting edges with their mappings and one polling edge, written
// through the server's own store.
Result<Seeded> seed(const std::string& dir, const Settings& s) {
  Options o;
  o.MasterKey = kMasterKey;
  auto srv = Server::New(dir, o);
  if (!srv) {
    return fail(srv.error());
  }
  Seeded out;
  Status saved;
  {
    MutexLock lock((*srv)->mu);
    state& st = (*srv)->st;
    std::string org = newID();
    st.Orgs.push_back(Org{org, "bench", false, 0, 0, 0, 0});
    for (size_t e = 0; e <= s.edges; ++e) {
      model::Edge edge;
      edge.ID = newID();
      edge.Name = format("edge %d", e);
      edge.Token = randHex(24);
      edge.AuthKey = randHex(32);
      edge.TunnelAddr = format("edge%d.example.net:51820", e);
      edge.TunnelIP = format("100.89.0.%d", e + 1);
      edge.OrgIDs = {org};
      if (e == s.edges) {
        out.pollerToken = edge.Token;
      } else {
        Seeded::Edge poster{edge.Token, {}};
        for (size_t m = 0; m < kMappingsPerEdge; ++m) {
          model::Mapping map;
          map.ID = newID();
          map.OrgID = org;
          map.Name = format("web %d-%d", e, m);
          map.Proto = "http";
          map.EdgeID = edge.ID;
          map.Port = static_cast<int64_t>(8000 + m);
          st.Mappings.push_back(map);
          poster.mappings.push_back(map.ID);
        }
        out.posters.push_back(std::move(poster));
      }
      st.Edges.push_back(std::move(edge));
    }
    st.Version += 1;
    saved = (*srv)->save();
  }
  (*srv)->Close();
  if (!saved) {
    return fail(saved.error());
  }
  return out;
}

// A batch of entries like an edge's, spread over its mappings.
std::vector<model::LogEntry> entriesOf(const Seeded::Edge& edge, size_t n) {
  std::vector<model::LogEntry> out(n);
  Time base = Time::now();
  for (size_t i = 0; i < n; ++i) {
    model::LogEntry& e = out[i];
    e.Time = base.add(std::chrono::milliseconds(i));
    e.Mapping = edge.mappings[i % edge.mappings.size()];
    e.Remote = format("198.51.100.%d:%d", i % 250 + 1, 40000 + i % 20000);
    e.Method = i % 7 == 0 ? "POST" : "GET";
    e.Host = "shop.example.com";
    e.Path = format("/products/%d?page=%d", i * 37 % 10007, i % 9);
    e.Status = i % 50 == 0 ? 404 : 200;
    e.Result = "allowed";
    e.BytesIn = static_cast<int64_t>(300 + i % 200);
    e.BytesOut = static_cast<int64_t>(2000 + i * 13 % 50000);
    e.Millis = static_cast<int64_t>(i % 40);
  }
  return out;
}

// A blocking keep-alive connection to the server for one thread.
class Conn {
 public:
  explicit Conn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The status of the answer, or -1 when the connection failed.
  int roundTrip(const std::string& request) {
    for (size_t sent = 0; sent < request.size();) {
      ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        return -1;
      }
      sent += static_cast<size_t>(n);
    }
    for (;;) {
      if (auto a = parseAnswer(buf_)) {
        int status = a->status;
        buf_.erase(0, a->length);
        return status;
      }
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        return -1;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

struct Latency {
  double p50 = -1, p99 = -1, max = -1;
  size_t count = 0, failed = 0;
};

Latency summary(std::vector<double> ms, size_t failed) {
  Latency l;
  l.count = ms.size();
  l.failed = failed;
  if (ms.empty()) {
    return l;
  }
  std::sort(ms.begin(), ms.end());
  l.p50 = ms[ms.size() / 2];
  l.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  l.max = ms.back();
  return l;
}

// Configuration answers (an old version, so each is answered at once) every 10 ms until told.
Latency pollUntil(uint16_t port, const std::string& token, const std::atomic<bool>& stop) {
  Conn conn(port);
  std::string request = getRequest("/edge/config", token, 0);
  std::vector<double> ms;
  size_t failed = 0;
  while (!stop.load()) {
    auto start = Clock::now();
    if (conn.roundTrip(request) != 200) {
      ++failed;
    } else {
      ms.push_back(seconds(Clock::now() - start) * 1000);
    }
    std::this_thread::sleep_until(start + 10ms);
  }
  return summary(std::move(ms), failed);
}

struct IngestFigures {
  size_t entries = 0;
  size_t failed = 0;
  double seconds = 0;
  int64_t stored = 0;
  Latency idle, busy;
  double rate() const { return seconds > 0 ? static_cast<double>(entries) / seconds : 0; }
};

// Eight edges at once, each posting its batch again and again for the time given.
void ingest(uint16_t port, const Seeded& seeded, const std::vector<std::string>& bodies,
            const Settings& s, IngestFigures& f) {
  std::atomic<bool> stop{false};
  std::atomic<size_t> entries{0}, failed{0};
  std::thread poller([&] { f.busy = pollUntil(port, seeded.pollerToken, stop); });
  auto start = Clock::now();
  auto until = start + s.ingestFor;
  std::vector<std::thread> posters;
  for (size_t e = 0; e < seeded.posters.size(); ++e) {
    posters.emplace_back([&, e] {
      Conn conn(port);
      std::string request = postRequest("/edge/logs", seeded.posters[e].token, bodies[e]);
      while (Clock::now() < until) {
        if (conn.roundTrip(request) == 200) {
          entries += s.batch;
        } else {
          ++failed;
        }
      }
    });
  }
  for (std::thread& t : posters) {
    t.join();
  }
  f.seconds = seconds(Clock::now() - start);
  stop = true;
  poller.join();
  f.entries = entries;
  f.failed = failed;
}

int64_t storedRows(const std::string& dir) {
  auto conn = sqlite::Conn::open(dir + "/lanterfell-events.db");
  if (!conn) {
    return -1;
  }
  auto count = conn->prepare("SELECT count(*) FROM access_log");
  if (!count || !count->step().value_or(false)) {
    return -1;
  }
  return count->int64(0);
}

// The same rows into a new database of the same schema, one prepared statement and one
// transaction per batch, on one connection, until `total` rows or the time are done; entries
// per second.
Result<double> rawRate(const std::string& dir,
                       const std::vector<std::vector<model::LogEntry>>& rows, size_t total,
                       Clock::duration limit) {
  {
    Options o;
    o.MasterKey = kMasterKey;
    auto srv = Server::New(dir, o);  // creates the schema
    if (!srv) {
      return fail(srv.error());
    }
    (*srv)->Close();
  }
  auto pool = sqlite::Pool::open(dir + "/lanterfell-events.db", 1);
  if (!pool) {
    return fail(pool.error());
  }
  auto conn = (*pool)->acquire();
  if (!conn) {
    return fail(conn.error());
  }
  auto ins = (*conn)->prepare(
      "INSERT INTO access_log (ts, org_id, mapping, remote, method, host, path, status, usr, "
      "result, bytes_in, bytes_out, ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!ins) {
    return fail(ins.error());
  }
  auto start = Clock::now();
  size_t done = 0;
  for (size_t b = 0; done < total && Clock::now() - start < limit; ++b) {
    auto tx = sqlite::Tx::begin(**conn);
    if (!tx) {
      return fail(tx.error());
    }
    for (const model::LogEntry& e : rows[b % rows.size()]) {
      if (auto st = ins->bindAll(e.Time.unixMillis(), std::string_view("org"),
                                 std::string_view(e.Mapping), std::string_view(e.Remote),
                                 std::string_view(e.Method), std::string_view(e.Host),
                                 std::string_view(e.Path), e.Status, std::string_view(e.User),
                                 std::string_view(e.Result), e.BytesIn, e.BytesOut, e.Millis);
          !st) {
        return fail(st.error());
      }
      if (auto st = ins->run(); !st) {
        return fail(st.error());
      }
    }
    if (auto st = tx->commit(); !st) {
      return fail(st.error());
    }
    done += rows[b % rows.size()].size();
  }
  return static_cast<double>(done) / seconds(Clock::now() - start);
}

// Keeps this process off the server's cores.
void leaveServerCores() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n <= static_cast<long>(kServerCores)) {
    return;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  for (long c = kServerCores; c < n; ++c) {
    CPU_SET(c, &set);
  }
  sched_setaffinity(0, sizeof set, &set);
}

std::string loadAverage() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  double one = -1;
  if (f != nullptr) {
    if (std::fscanf(f, "%lf", &one) != 1) {
      one = -1;
    }
    std::fclose(f);
  }
  return format("%.2f", one);
}

std::string latencyText(const Latency& l) {
  return format("%d answers (%d failed), p50 %.2f ms, p99 %.2f ms, max %.2f ms", l.count, l.failed,
                l.p50, l.p99, l.max);
}

Status round(const Settings& s, size_t number) {
  Scratch scratch("logs");
  std::string dir = (scratch.path / "server").string();
  auto seeded = seed(dir, s);
  if (!seeded) {
    return fail(seeded.error());
  }
  std::vector<std::vector<model::LogEntry>> rows;
  std::vector<std::string> bodies;
  for (const Seeded::Edge& e : seeded->posters) {
    rows.push_back(entriesOf(e, s.batch));
    bodies.push_back(json::encode(rows.back()));
  }
  // The plain insert runs on a new file before the server's turn for as long as the edges post,
  // and after it for as many rows as they stored; the better rate is the one compared, since
  // the disk is shared with other work and the rate falls as the file grows.
  auto rawBefore = rawRate((scratch.path / "raw-before").string(), rows, SIZE_MAX, s.ingestFor);
  if (!rawBefore) {
    return fail(rawBefore.error());
  }
  auto server = ServerProcess::start({s.binary,
                                      dir,
                                      std::string(kMasterKey),
                                      format("0-%d", kServerCores - 1),
                                      dir + "/server.log",
                                      {},
                                      {}});
  if (!server) {
    return fail(server.error());
  }
  IngestFigures f;
  {
    std::atomic<bool> stop{false};
    std::thread idle([&] { f.idle = pollUntil((*server)->port(), seeded->pollerToken, stop); });
    std::this_thread::sleep_for(2s);
    stop = true;
    idle.join();
  }
  double cpuBefore = (*server)->cpuSeconds();
  ingest((*server)->port(), *seeded, bodies, s, f);
  double cpu = (*server)->cpuSeconds() - cpuBefore;
  (*server)->stop();
  f.stored = storedRows(dir);
  auto rawAfter =
      rawRate((scratch.path / "raw-after").string(), rows, f.entries, Clock::duration::max());
  if (!rawAfter) {
    return fail(rawAfter.error());
  }
  double raw = std::max(*rawBefore, *rawAfter);
  say(format("round %d (load average %s): %d entries in %.1f s, %d failed batches, %d rows stored",
             number, loadAverage(), f.entries, f.seconds, f.failed, f.stored));
  say(
      format("  ingestion %.0f entries/s (server CPU %.1f cores); raw batched insert %.0f entries/s"
             " before, %.0f after; ratio to the better %.1f%% (>= 30%%): %s",
             f.rate(), cpu / f.seconds, *rawBefore, *rawAfter, 100 * f.rate() / raw,
             f.rate() >= 0.3 * raw ? "met" : "MISSED"));
  say("  config answers idle:        " + latencyText(f.idle));
  say(format("  config answers during ingest: %s (p99 <= 50 ms): %s", latencyText(f.busy),
             f.busy.p99 >= 0 && f.busy.p99 <= 50 ? "met" : "MISSED"));
  return {};
}

bool count(const std::string& text, size_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out > 0;
}

}  // namespace
}  // namespace lf::bench

int main(int argc, char** argv) {
  lf::bench::Settings s;
  lf::FlagSet fs("bench_logs");
  std::string* rounds = fs.text("rounds", "3", "rounds, each on a fresh data directory");
  std::string* secs = fs.text("seconds", "10", "how long the edges post in each round");
  std::string* binary = fs.text("binary", LF_BINARY, "the server executable");
  std::vector<std::string> args(argv + 1, argv + argc);
  size_t ingestSeconds = 0;
  if (auto st = fs.parse(args);
      !st || !lf::bench::count(*rounds, s.rounds) || !lf::bench::count(*secs, ingestSeconds)) {
    std::fputs(("the flags are whole numbers above 0\n" + fs.usage()).c_str(), stderr);
    return 2;
  }
  s.ingestFor = std::chrono::seconds(ingestSeconds);
  s.binary = *binary;
  lf::bench::leaveServerCores();
  lf::bench::say(
      lf::format("== logs: %d edges posting batches of %d entries for %d s; server on "
                 "cores 0-%d, load tool on the others",
                 s.edges, s.batch, ingestSeconds, lf::bench::kServerCores - 1));
  for (size_t r = 1; r <= s.rounds; ++r) {
    if (auto st = lf::bench::round(s, r); !st) {
      lf::bench::say("round failed: " + st.error().message());
      return 1;
    }
  }
  return 0;
}
