// The agent fleet against the real server: the executable runs as a child on a seeded data
// directory, pinned to four cores with taskset, while this process (on the other cores) holds
// one configuration long-poll per agent over raw loopback sockets. It prints what the parked
// polls cost the server (memory, CPU), how long one change takes to reach every agent, with
// 10,000 agents and with 15,000, report latency while every agent reports every 30 s, and
// write and report latency under a steady stream of configuration writes.
// Flags shrink the fleet for a quick run; `make bench` runs it with the full sizes.

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agents/fleet.hpp"
#include "agents/phases.hpp"
#include "agents/polls.hpp"
#include "agents/process.hpp"
#include "base/flags.hpp"
#include "base/format.hpp"

namespace lf::bench {
namespace {

using namespace std::chrono_literals;

// The store is written under this key and the server child is then started with it, so seeding,
// adding sites and startServer must all pass the same value.
constexpr std::string_view kMasterKey = "bench master key";
constexpr size_t kPollThreads = 4;

// The flag texts, defaults included, are parsed over shape.sites, shape.mappings, more and the two
// durations, so for those the defaults in main win over the ones here. The rest of the shape and
// the binary have no flag.
struct Settings {
  Shape shape;
  size_t more = 5000;
  std::chrono::seconds reportFor{40};
  std::chrono::seconds sustainFor{20};
  std::string binary = LF_BINARY;
  std::vector<std::string> wrapper;
};

// A field left at zero would read as a met target. That cannot reach the printout, because run
// returns before printTargets when either fleet fails. A negative value means the figure could not
// be measured.
struct Figures {
  ParkedFigures parked;
  double wakeP99 = 0;
  LoadFigures load;
  SustainedFigures sustained;
  double wakeP99More = 0;
};

// A whole number flag value; false when the text is none.
bool count(const std::string& text, size_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Both tests are needed: "40s" parses as 40 without an error but leaves end on the "s", while an
  // empty text, a minus sign or a number too large for size_t sets ec. In the "40s" case out has
  // already been overwritten when false is returned.
  return ec == std::errc() && end == text.data() + text.size();
}

std::string loadAverage() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  double one = 0, five = 0, fifteen = 0;
  // The null test comes first so that fscanf never gets a null stream. When fewer than three
  // numbers are read, all three become -1 and no half-read line is printed.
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
  // A process may lift its soft limit as far as the hard one without privileges. A parked poll
  // takes a socket here and another in the server, so 10,000 agents would not fit under a soft
  // limit of 1,024.
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
  return r.rlim_cur;
}

// Keeps this process off the server's cores; the text of the cores it runs on.
std::string leaveServerCores() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  // Without a core beyond the server's there is nothing to move to, so the affinity stays as it is
  // and the returned text says that both sides share cores.
  if (n <= static_cast<long>(kServerCores)) {
    return "the same cores (too few to split)";
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  // With four server cores on a machine of 16 this selects cores 4 to 15, the complement of the
  // 0-3 range that startServer hands to the child.
  for (long c = kServerCores; c < n; ++c) {
    CPU_SET(c, &set);
  }
  // Pid 0 means the calling thread, and threads created later inherit its mask. The call therefore
  // has to come before the polling and reporting threads exist.
  sched_setaffinity(0, sizeof set, &set);
  return format("cores %d-%d", kServerCores, n - 1);
}

Result<std::unique_ptr<ServerProcess>> startServer(const Settings& s, const std::string& dir) {
  auto started = std::chrono::steady_clock::now();
  // The core range ends one below the first core leaveServerCores picks, so both must keep using
  // kServerCores. An error is not printed here but returned for the caller to pass on.
  auto server = ServerProcess::start({.binary = s.binary,
                                      .dataDir = dir,
                                      .masterKey = std::string(kMasterKey),
                                      .cores = format("0-%d", kServerCores - 1),
                                      .logFile = dir + "/server.log",
                                      .wrapper = s.wrapper,
                                      .databaseURL = {}});
  if (server) {
    say(format("server started in %.1f s (RSS %.1f MB)",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
               static_cast<double>((*server)->residentKB()) / 1024));
  }
  return server;
}

// Negative values are the phases' mark for a failed measurement and must be caught before the
// comparison, or -1 would count as met. Against a limit of 250, 250 is "met" and 260 gives "MISSED
// by 10.0".
std::string verdict(double value, double limit) {
  if (value < 0) {
    return "not measured";
  }
  return value <= limit ? "met" : format("MISSED by %.1f", value - limit);
}

// Ten thousand agents: what parking costs, three wake-ups, then the report load.
Status firstFleet(const Settings& s, const std::string& dir, const Fleet& fleet, Figures& f) {
  auto server = startServer(s, dir);
  if (!server) {
    return fail(server.error());
  }
  // These two run before any poll is open, so their times show the server without a waiting fleet.
  // They also create three mappings, which the later memory baseline already includes.
  showDocuments(**server, fleet);
  showSingleRequests(**server, fleet);
  say(format("\n-- %d agents", fleet.agents.size()));
  PollFleet polls((*server)->port(), pollersOf(fleet), kPollThreads);
  f.parked = park(**server, polls);
  // Base 0 uses change rounds 1 to 3. The report load uses 100, the second fleet 201 to 203, the
  // single requests 301 to 303 and the steady writes 1000 upwards, so no two changes in the data
  // directory ask for the same port.
  f.wakeP99 = worstWake(**server, fleet, polls, 0);
  f.load = reportLoad(**server, fleet, polls, s.reportFor);
  f.sustained = sustainedLoad(**server, fleet, polls, s.sustainFor);
  return {};
}

// The same fleet with more sites: parking and wake-ups again.
Status secondFleet(const Settings& s, const std::string& dir, Fleet& fleet, Figures& f) {
  // The sites go straight into the store, which must not be in use, so this has to happen before
  // the server is started on the directory.
  if (auto st = addSites(dir, std::string(kMasterKey), s.more, fleet); !st) {
    return st;
  }
  say(format("\n-- %d agents (%d more sites)", fleet.agents.size(), s.more));
  auto server = startServer(s, dir);
  if (!server) {
    return fail(server.error());
  }
  PollFleet polls((*server)->port(), pollersOf(fleet), kPollThreads);
  // The figures are printed by park itself and not kept, since the memory and CPU targets are
  // judged on the first fleet alone.
  park(**server, polls);
  f.wakeP99More = worstWake(**server, fleet, polls, 200);
  return {};
}

void printTargets(const Settings& s, const Figures& f) {
  say("\n-- targets");
  say(
      format("memory per parked poll %.2f KB over all polls (<= 6 KB): %s; %.2f KB each in the "
             "second half",
             f.parked.kbPerPoll, verdict(f.parked.kbPerPoll, 6), f.parked.marginalKB));
  say(format("CPU while parked %.1f%% of a core (none, read as under 1%%): %s", f.parked.cpuPercent,
             verdict(f.parked.cpuPercent, 1)));
  // Edges plus sites is the number of agents: the local site that comes with an edge has no agent
  // of its own. The default shape gives 100 + 9900 = 10,000.
  say(format("wake-up p99 at %d agents, worst of 3: %.1f ms (<= 250 ms): %s",
             s.shape.edges + s.shape.sites, f.wakeP99, verdict(f.wakeP99, 250)));
  say(format("wake-up p99 during the reports %.1f ms (<= 250 ms): %s", f.load.wakeP99,
             verdict(f.load.wakeP99, 250)));
  say(format("report p99 %.2f ms (<= 20 ms): %s", f.load.reportP99, verdict(f.load.reportP99, 20)));
  say(
      format("sustained writes: write p99 %.2f ms (<= 20 ms): %s; report p99 %.2f ms (<= 20 ms): "
             "%s; %d refused (none): %s; every agent on the last version after %.1f ms (<= 1000 "
             "ms): %s",
             f.sustained.writeP99, verdict(f.sustained.writeP99, 20), f.sustained.reportP99,
             verdict(f.sustained.reportP99, 20), f.sustained.refused,
             verdict(static_cast<double>(f.sustained.refused), 0), f.sustained.latestMs,
             verdict(f.sustained.latestMs, 1000)));
  say(format("wake-up p99 with %d more sites, worst of 3: %.1f ms (no target)", s.more,
             f.wakeP99More));
}

int run(const Settings& s) {
  // The limit and the affinity are set first because the server child inherits the limit and the
  // client threads inherit the affinity.
  rlim_t files = raiseFileLimit();
  std::string where = leaveServerCores();
  Scratch scratch("agents");
  std::string dir = scratch.path.string();
  say(format("== agents: %d organizations, %d edges (each open to %d), %d sites, %d mappings",
             s.shape.orgs, s.shape.edges, s.shape.orgsPerEdge, s.shape.sites, s.shape.mappings));
  say(
      format("server: %s as a child under taskset -c 0-%d (%d cores, an I/O thread on each, of "
             "the machine's %d); load tool on %s; open-files limit %d; load average at start "
             "%s",
             s.binary, kServerCores - 1, kServerCores, sysconf(_SC_NPROCESSORS_ONLN), where, files,
             loadAverage()));
  auto seeded = std::chrono::steady_clock::now();
  auto fleet = seedFleet(dir, std::string(kMasterKey), s.shape);
  if (!fleet) {
    say("seeding failed: " + fleet.error().message());
    return 1;
  }
  say(format("seeded through the store in %.1f s",
             std::chrono::duration<double>(std::chrono::steady_clock::now() - seeded).count()));
  Figures f;
  Status done = firstFleet(s, dir, *fleet, f);
  if (done) {
    // The second run extends the same fleet in place, so it depends on the directory and the agent
    // list that the first one used.
    done = secondFleet(s, dir, *fleet, f);
  }
  if (!done) {
    say(done.error().message());
    return 1;
  }
  printTargets(s, f);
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
  std::string* sustain =
      fs.text("sustained-seconds", "20", "how long the steady writes and reports run");
  std::string* wrapper = fs.text("server-wrapper", "",
                                 "a command to run the server under, e.g. \"heaptrack -o /tmp/h\" "
                                 "(its memory and CPU figures are then the command's)");
  std::vector<std::string> args(argv + 1, argv + argc);
  // Bad flags end with exit code 2 and the usage text, while a benchmark that could not run ends
  // with 1. A missed target still exits with 0.
  if (auto st = fs.parse(args); !st) {
    std::fputs((st.error().message() + "\n" + fs.usage()).c_str(), stderr);
    return 2;
  }
  size_t reportSeconds = 0, sustainSeconds = 0;
  // Zero sites would leave the mappings without a target, and zero sustained seconds would send no
  // write whose arrival could be timed. Zero is accepted for the number of added sites.
  if (!lf::bench::count(*sites, s.shape.sites) || !lf::bench::count(*more, s.more) ||
      !lf::bench::count(*mappings, s.shape.mappings) ||
      !lf::bench::count(*seconds, reportSeconds) || !lf::bench::count(*sustain, sustainSeconds) ||
      s.shape.sites == 0 || sustainSeconds == 0) {
    std::fputs(("the sizes are whole numbers, with at least one site\n" + fs.usage()).c_str(),
               stderr);
    return 2;
  }
  s.reportFor = std::chrono::seconds(reportSeconds);
  s.sustainFor = std::chrono::seconds(sustainSeconds);
  std::istringstream words(*wrapper);
  // The command is split at white space alone, with no quoting: "heaptrack -o /tmp/h" becomes
  // three arguments, and a path with a space in it would be cut in two.
  for (std::string w; words >> w;) {
    s.wrapper.push_back(w);
  }
  return lf::bench::run(s);
}
