// The agent fleet against the real server: the executable runs as a child on a seeded data
// directory, pinned to four cores with taskset, while this process (on the other cores) holds
// one configuration long-poll per agent over raw loopback sockets. It prints what the parked
// polls cost the server (memory, CPU), how long one change takes to reach every agent, with
// 10,000 agents and with 15,000, and report latency while every agent reports every 30 s.
// Flags shrink the fleet for a quick run; `make bench` runs it with the full sizes.

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agents/fleet.hpp"
#include "agents/polls.hpp"
#include "agents/process.hpp"
#include "agents/reports.hpp"
#include "agents/wire.hpp"
#include "base/crypto.hpp"
#include "base/flags.hpp"
#include "base/format.hpp"
#include "standins/client.hpp"
#include "standins/edge_agent.hpp"
#include "standins/site_agent.hpp"

namespace lf::bench {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kMasterKey = "bench master key";
constexpr size_t kServerCores = 4;
constexpr size_t kPollThreads = 4;
constexpr size_t kReportLines = 64;

struct Settings {
  Shape shape;
  size_t more = 5000;
  std::chrono::seconds reportFor{40};
  std::string binary = LF_BINARY;
};

struct Figures {
  double wakeP99 = 0, kbPerPoll = 0, marginalKB = 0, cpuPercent = 0, reportP99 = 0, loadWakeP99 = 0;
  double wakeP99More = 0;
};

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The data directory, removed with everything in it at the end.
struct Scratch {
  fs::path path = fs::temp_directory_path() / ("lanterfell-bench-agents-" + randHex(6));
  Scratch() { fs::create_directories(path); }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string loadAverage() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  double one = 0, five = 0, fifteen = 0;
  if (f == nullptr || std::fscanf(f, "%lf %lf %lf", &one, &five, &fifteen) != 3) {
    one = five = fifteen = -1;
  }
  if (f != nullptr) {
    std::fclose(f);
  }
  return format("%.2f %.2f %.2f", one, five, fifteen);
}

// Raises the open-files soft limit to the hard one; the server child inherits it.
rlim_t raiseFileLimit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
  return r.rlim_cur;
}

// Keeps this process off the server's cores; the text of the cores it runs on.
std::string leaveServerCores() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n <= static_cast<long>(kServerCores)) {
    return "the same cores (too few to split)";
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  for (long c = kServerCores; c < n; ++c) {
    CPU_SET(c, &set);
  }
  sched_setaffinity(0, sizeof set, &set);
  return format("cores %d-%d", kServerCores, n - 1);
}

std::vector<PollingAgent> pollersOf(const Fleet& fleet) {
  std::vector<PollingAgent> out;
  for (const SeededAgent& a : fleet.agents) {
    out.push_back({a.edge ? "/edge/config" : "/site/config", a.token});
  }
  return out;
}

std::vector<std::string> reportsOf(const Fleet& fleet) {
  std::vector<std::string> out;
  for (const SeededAgent& a : fleet.agents) {
    out.push_back(postRequest(a.edge ? "/edge/report" : "/site/report", a.token, a.report));
  }
  return out;
}

template <class Pred>
bool waitUntil(std::chrono::seconds limit, Pred done) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// One edge and one site as the stand-in agents see them, to show the documents are complete.
void showDocuments(const ServerProcess& server, const Fleet& fleet) {
  const SeededAgent& edgeSeed = fleet.agents.front();
  const SeededAgent* siteSeed = nullptr;
  for (const SeededAgent& a : fleet.agents) {
    if (a.id == fleet.site) {
      siteSeed = &a;
    }
  }
  auto options = [&](const SeededAgent& a) {
    standins::AgentOptions o;
    o.server = server.url("");
    o.token = a.token;
    o.reportEvery = 1h;
    return o;
  };
  // Reporting the seeded keys again changes nothing the agents see.
  model::EdgeReport edgeKey;
  model::SiteReport siteKey;
  json::decode(edgeSeed.report, edgeKey);
  json::decode(siteSeed->report, siteKey);
  standins::EdgeAgentOptions edgeOptions;
  edgeOptions.agent = options(edgeSeed);
  edgeOptions.publicKey = edgeKey.PublicKey;
  standins::SiteAgentOptions siteOptions;
  siteOptions.agent = options(*siteSeed);
  siteOptions.publicKey = siteKey.PublicKey;
  standins::EdgeAgent edge(edgeOptions);
  standins::SiteAgent site(siteOptions);
  edge.start();
  site.start();
  if (!edge.loop().waitVersion(1, 30s) || !site.loop().waitVersion(1, 30s)) {
    say("stand-in agents got no document: " + edge.loop().lastError() + site.loop().lastError());
    return;
  }
  model::EdgeConfig e = edge.config();
  say(format(
      "documents (stand-in agents): edge %s has %d mappings and %d peers; site %s has "
      "%d edges",
      e.EdgeID, e.Mappings.size(), e.Peers.size(), siteSeed->id, site.config().Edges.size()));
}

// Creates a tcp mapping through the API; its answer time in ms, or -1 when refused.
double change(const ServerProcess& server, const Fleet& fleet, int round) {
  std::string body = format(R"({"proto":"tcp","edgeId":"%s","port":%d,"enabled":true,)"
                            R"("targets":[{"siteId":"%s","host":"10.9.0.1","port":22}]})",
                            fleet.edge, 40000 + round, fleet.site);
  standins::Client client;
  auto start = std::chrono::steady_clock::now();
  auto a =
      client.send({"POST",
                   server.url("/api/orgs/" + fleet.org + "/mappings"),
                   {standins::bearerHeader(fleet.apiKey), {"Content-Type", "application/json"}},
                   body,
                   30s});
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!a || a->status != 200) {
    say("the change was refused: " + (a ? a->body : a.error().message()));
    return -1;
  }
  return ms;
}

// One change, timed until every agent has the new document; the p99 in ms.
double wake(const ServerProcess& server, const Fleet& fleet, PollFleet& polls, int round,
            const std::string& label) {
  double cpu0 = server.cpuSeconds();
  CoreTime cores0 = coreTime(kServerCores);
  polls.expect(polls.highest() + 1, std::chrono::steady_clock::now());
  double changeMs = change(server, fleet, round);
  if (changeMs < 0) {
    return -1;
  }
  bool all = waitUntil(60s, [&] { return polls.reached() >= polls.size(); });
  double cpu = server.cpuSeconds() - cpu0;
  CoreTime cores1 = coreTime(kServerCores);
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  double coresBusy = (cores1.busy() - cores0.busy()) / ticks;
  double interrupts = (cores1.interrupts - cores0.interrupts) / ticks;
  std::vector<double> d = polls.delaysMs();
  double first = percentile(d, 0), p50 = percentile(d, 0.50), p99 = percentile(d, 0.99),
         max = percentile(d, 1.0);
  say(
      format("%s: %d of %d agents woke; first %.1f ms  p50 %.1f ms  p99 %.1f ms  max %.1f ms "
             "(the change itself answered in %.1f ms; server CPU %.2f s; its cores busy %.2f s, "
             "%.2f s of it in interrupts)%s",
             label, d.size(), polls.size(), first, p50, p99, max, changeMs, cpu, coresBusy,
             interrupts, all ? "" : " -- NOT ALL WOKE within 60 s"));
  return all ? p99 : -1;
}

// Three changes one after the other; the worst p99, or -1 when one did not reach everyone.
double worstWake(const ServerProcess& server, const Fleet& fleet, PollFleet& polls, int base) {
  double worst = 0;
  bool missed = false;
  for (int round = 1; round <= 3; ++round) {
    double p99 = wake(server, fleet, polls, base + round, format("wake-up %d", round));
    missed = missed || p99 < 0;
    worst = std::max(worst, p99);
  }
  return missed ? -1 : worst;
}

struct ParkedFigures {
  double kbPerPoll = 0, marginalKB = 0, cpuPercent = 0;
};

// Admits the first `count` agents and waits until each has its document and a poll parked.
bool parkUpTo(PollFleet& polls, size_t count) {
  polls.admit(count);
  bool all = waitUntil(180s, [&] { return polls.ready() >= count && polls.waiting() >= count; });
  std::this_thread::sleep_for(1s);
  return all;
}

// Opens every poll, half of them first, lets them park and measures what holding them costs
// the server: its memory growth over all polls and over the second half alone (without what
// the first documents and connections cost once), and its CPU time while they wait.
ParkedFigures park(const ServerProcess& server, PollFleet& polls) {
  int64_t before = server.residentKB();
  size_t half = polls.size() / 2;
  polls.start();
  bool parked = parkUpTo(polls, half);
  int64_t halfway = server.residentKB();
  auto opened = std::chrono::steady_clock::now();
  parked = parkUpTo(polls, polls.size()) && parked;
  double openSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count() - 1;
  int64_t rss = server.residentKB();
  size_t files = server.openFiles();
  int64_t renewedBefore = polls.unchanged();
  double cpu0 = server.cpuSeconds();
  std::this_thread::sleep_for(5s);
  double cpu = (server.cpuSeconds() - cpu0) / 5 * 100;
  ParkedFigures f{static_cast<double>(rss - before) / static_cast<double>(polls.size()),
                  static_cast<double>(rss - halfway) / static_cast<double>(polls.size() - half),
                  cpu};
  say(
      format("parked polls: %d of %d (the second half opened with first documents in %.1f s%s; "
             "the server holds %d open files; %d connections lost or refused)",
             polls.waiting(), polls.size(), openSeconds, parked ? "" : " -- NOT ALL PARKED", files,
             polls.failures()));
  say(
      format("server RSS per parked poll: %.2f KB over all polls (RSS %.1f MB parked, %.1f MB "
             "before any agent); %.2f KB for each poll of the second half",
             f.kbPerPoll, static_cast<double>(rss) / 1024, static_cast<double>(before) / 1024,
             f.marginalKB));
  say(
      format("server CPU while parked: %.1f%% of one core over 5 s (%d polls timed out and "
             "were renewed meanwhile)",
             f.cpuPercent, polls.unchanged() - renewedBefore));
  return f;
}

Result<std::unique_ptr<ServerProcess>> startServer(const Settings& s, const std::string& dir) {
  auto started = std::chrono::steady_clock::now();
  auto server = ServerProcess::start({s.binary, dir, std::string(kMasterKey),
                                      format("0-%d", kServerCores - 1), dir + "/server.log"});
  if (server) {
    say(format("server started in %.1f s (RSS %.1f MB)",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
               static_cast<double>((*server)->residentKB()) / 1024));
  }
  return server;
}

void reportPhase(const Settings& s, const ServerProcess& server, const Fleet& fleet,
                 PollFleet& polls, Figures& out) {
  std::vector<std::string> requests = reportsOf(fleet);
  say(
      format("\n-- reports: %d agents, each every 30 s, for %d s (%.0f reports/s), with the %d "
             "polls parked",
             requests.size(), s.reportFor.count(), static_cast<double>(requests.size()) / 30,
             polls.size()));
  ReportResults results;
  std::thread load(
      [&] { results = postReports(server.port(), requests, 30s, s.reportFor, kReportLines); });
  std::this_thread::sleep_for(s.reportFor / 2);
  out.loadWakeP99 = wake(server, fleet, polls, 100, "wake-up during the reports");
  load.join();
  std::vector<double>& l = results.latencyMs;
  size_t n = l.size();
  double p50 = percentile(l, 0.5), p99 = percentile(l, 0.99), max = percentile(l, 1.0);
  out.reportP99 = p99;
  say(
      format("reports: %d answered in %.1f s (%.0f/s), %d failed; latency from due time p50 "
             "%.2f ms  p99 %.2f ms  max %.1f ms",
             n, results.seconds, static_cast<double>(n) / results.seconds, results.failures, p50,
             p99, max));
}

std::string verdict(double value, double limit) {
  if (value < 0) {
    return "not measured";
  }
  return value <= limit ? "met" : format("MISSED by %.1f", value - limit);
}

int run(const Settings& s) {
  rlim_t files = raiseFileLimit();
  std::string where = leaveServerCores();
  Scratch scratch;
  const fs::path& dir = scratch.path;
  say(format("== agents: %d organizations, %d edges (each open to %d), %d sites, %d mappings",
             s.shape.orgs, s.shape.edges, s.shape.orgsPerEdge, s.shape.sites, s.shape.mappings));
  say(
      format("server: %s as a child under taskset -c 0-%d (%d cores; it starts one I/O thread "
             "per online core, %d); load tool on %s; open-files limit %d; load average at start "
             "%s",
             s.binary, kServerCores - 1, kServerCores, sysconf(_SC_NPROCESSORS_ONLN), where, files,
             loadAverage()));
  auto seeded = std::chrono::steady_clock::now();
  auto fleet = seedFleet(dir.string(), std::string(kMasterKey), s.shape);
  if (!fleet) {
    say("seeding failed: " + fleet.error().message());
    return 1;
  }
  say(format("seeded through the store in %.1f s",
             std::chrono::duration<double>(std::chrono::steady_clock::now() - seeded).count()));
  Figures f;
  {
    auto server = startServer(s, dir.string());
    if (!server) {
      say(server.error().message());
      return 1;
    }
    showDocuments(**server, *fleet);
    say(format("one change with no agent polling answers in %.1f ms, %.1f ms, %.1f ms",
               change(**server, *fleet, 301), change(**server, *fleet, 302),
               change(**server, *fleet, 303)));
    say(format("\n-- %d agents", fleet->agents.size()));
    PollFleet polls((*server)->port(), pollersOf(*fleet), kPollThreads);
    ParkedFigures parked = park(**server, polls);
    f.kbPerPoll = parked.kbPerPoll;
    f.marginalKB = parked.marginalKB;
    f.cpuPercent = parked.cpuPercent;
    f.wakeP99 = worstWake(**server, *fleet, polls, 0);
    reportPhase(s, **server, *fleet, polls, f);
  }
  if (auto st = addSites(dir.string(), std::string(kMasterKey), s.more, *fleet); !st) {
    say("adding sites failed: " + st.error().message());
    return 1;
  }
  {
    say(format("\n-- %d agents (%d more sites)", fleet->agents.size(), s.more));
    auto server = startServer(s, dir.string());
    if (!server) {
      say(server.error().message());
      return 1;
    }
    PollFleet polls((*server)->port(), pollersOf(*fleet), kPollThreads);
    park(**server, polls);
    f.wakeP99More = worstWake(**server, *fleet, polls, 200);
  }
  say("\n-- targets");
  say(format("memory per parked poll %.2f KB (<= 6 KB): %s", f.kbPerPoll, verdict(f.kbPerPoll, 6)));
  say(format("CPU while parked %.1f%% of a core (none): %s", f.cpuPercent,
             verdict(f.cpuPercent, 1)));
  say(format("wake-up p99 at %d agents, worst of 3: %.1f ms (<= 250 ms): %s",
             s.shape.edges + s.shape.sites, f.wakeP99, verdict(f.wakeP99, 250)));
  say(format("wake-up p99 during the reports %.1f ms (<= 250 ms): %s", f.loadWakeP99,
             verdict(f.loadWakeP99, 250)));
  say(format("report p99 %.2f ms (<= 20 ms): %s", f.reportP99, verdict(f.reportP99, 20)));
  say(format("wake-up p99 with %d more sites, worst of 3: %.1f ms (no target)", s.more,
             f.wakeP99More));
  return 0;
}

}  // namespace
}  // namespace lf::bench

int main(int argc, char** argv) {
  lf::bench::Settings s;
  lf::FlagSet fs("bench_agents");
  std::string* sites = fs.text("sites", "9900", "sites of the first fleet");
  std::string* more = fs.text("more", "5000", "sites added for the second fleet");
  std::string* mappings = fs.text("mappings", "1000", "mappings");
  std::string* seconds = fs.text("report-seconds", "40", "how long the report load runs");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto st = fs.parse(args); !st) {
    std::fputs((st.error().message() + "\n" + fs.usage()).c_str(), stderr);
    return 2;
  }
  s.shape.sites = std::stoul(*sites);
  s.more = std::stoul(*more);
  s.shape.mappings = std::stoul(*mappings);
  s.reportFor = std::chrono::seconds(std::stoul(*seconds));
  return lf::bench::run(s);
}
