/*
 * Runs the measured phases against a live server, most of them by reading its counters, causing
 * load, waiting for the fleet and reading the counters again. The poll fleet is shared by the
 * phases: park opens it, and the later ones count on its polls still waiting. For a wake-up the
 * fleet is first told which version to expect, then one mapping is created through the API, and
 * the delays are collected once the agents have it. Report load runs on a second thread that is
 * joined before its results are read. A time of -1 stands for a refused request or a fleet that
 * did not fully arrive, and callers pass it on.
 */
#include "agents/phases.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "agents/reports.hpp"
#include "agents/wire.hpp"
#include "base/format.hpp"
#include "base/json/codec.hpp"
#include "standins/client.hpp"
#include "standins/edge_agent.hpp"
#include "standins/site_agent.hpp"

namespace lf::bench {

namespace {

using namespace std::chrono_literals;

constexpr size_t kReportLines = 64;

// The requests keep the order of fleet.agents. reportLoad depends on that when it uses a result's
// agent index to tell edges from sites.
std::vector<std::string> reportsOf(const Fleet& fleet) {
  std::vector<std::string> out;
  for (const SeededAgent& a : fleet.agents) {
    out.push_back(postRequest(a.edge ? "/edge/report" : "/site/report", a.token, a.report));
  }
  return out;
}

// One agent's report sent alone; its answer time in ms, or -1 when refused.
double reportOnce(const ServerProcess& server, const SeededAgent& a) {
  standins::Client client;
  // The client is built before the clock starts, so the time covers the send call alone.
  auto start = std::chrono::steady_clock::now();
  auto answer =
      client.send({"POST",
                   server.url(a.edge ? "/edge/report" : "/site/report"),
                   {standins::bearerHeader(a.token), {"Content-Type", "application/json"}},
                   a.report,
                   30s});
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return answer && answer->status == 200 ? ms : -1;
}

// One change, timed until every agent has the new document; the p99 in ms.
double wake(const ServerProcess& server, const Fleet& fleet, PollFleet& polls, int round,
            const std::string& label) {
  double cpu0 = server.cpuSeconds();
  CoreTime cores0 = coreTime(kServerCores);
  // The expectation is set before the change is sent. An agent can have the new document before
  // the API call has returned, and its arrival would otherwise go untimed. The delays therefore
  // include the time the server takes to handle the change. The target version counts on one
  // change raising the version by one.
  polls.expect(polls.highest() + 1, std::chrono::steady_clock::now());
  double changeMs = change(server, fleet, round);
  if (changeMs < 0) {
    return -1;
  }
  bool all = waitUntil(60s, [&] { return polls.reached() >= polls.size(); });
  double cpu = server.cpuSeconds() - cpu0;
  CoreTime cores1 = coreTime(kServerCores);
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  // The core counters are in clock ticks, so dividing by the ticks per second gives seconds: 250
  // ticks at 100 per second are 2.5 s. The sum runs over several cores and can exceed the elapsed
  // time. Unlike the server's own CPU figure, it includes other work on those cores.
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
  // When some agents are missing, the percentile covers just those that arrived and would look too
  // good, so it is printed but not returned.
  return all ? p99 : -1;
}

// Admits the first `count` agents and waits until each has its document and a poll parked.
bool parkUpTo(PollFleet& polls, size_t count) {
  // The count is a total, not an increment: park calls this with half the fleet and then with all
  // of it.
  polls.admit(count);
  // Both conditions matter: an agent that has its document may not have its next poll open yet,
  // and a change sent then would not measure a parked poll. The extra second afterwards lets the
  // server settle before its memory is read, and park takes it off its opening time.
  bool all = waitUntil(180s, [&] { return polls.ready() >= count && polls.waiting() >= count; });
  std::this_thread::sleep_for(1s);
  return all;
}

void printLatencies(const std::string& label, std::vector<double> l) {
  double p50 = percentile(l, 0.5), p99 = percentile(l, 0.99), max = percentile(l, 1.0);
  say(format("%s: %d reports, latency from due time p50 %.2f ms  p99 %.2f ms  max %.1f ms", label,
             l.size(), p50, p99, max));
}

}  // namespace

// Creates a tcp mapping through the API; its answer time in ms, or -1 when refused.
double change(const ServerProcess& server, const Fleet& fleet, int round) {
  // The edge and bind address are the same for every call, so the port has to differ, and each
  // caller must use round numbers no other caller uses on this data directory. Seeded mappings
  // start at port 20000, these at 40000.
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
    // There are two ways to fail: with an answer, the body tells why the server refused, and
    // without one, the transport error is shown.
    say("the change was refused: " + (a ? a->body : a.error().message()));
    return -1;
  }
  return ms;
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  // Output to a pipe or file is buffered in blocks, so without the flush the progress of a long
  // run would show up late or be lost if the process died.
  std::fflush(stdout);
}

std::vector<PollingAgent> pollersOf(const Fleet& fleet) {
  std::vector<PollingAgent> out;
  for (const SeededAgent& a : fleet.agents) {
    out.push_back({a.edge ? "/edge/config" : "/site/config", a.token});
  }
  return out;
}

// One edge and one site as the stand-in agents see them, to show the documents are complete.
void showDocuments(const ServerProcess& server, const Fleet& fleet) {
  const SeededAgent& edgeSeed = fleet.agents.front();
  const SeededAgent* siteSeed = nullptr;
  for (const SeededAgent& a : fleet.agents) {
    // The site is looked up by id instead of taking the first one, because this one is known to be
    // the target of a mapping and so has an edge to show in its document.
    if (a.id == fleet.site) {
      siteSeed = &a;
    }
  }
  auto options = [&](const SeededAgent& a) {
    standins::AgentOptions o;
    o.server = server.url("");
    o.token = a.token;
    // An hour is far longer than the waits below, which keeps periodic reports out of this short
    // check.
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
  // Seeding raised the version above zero, so waiting for 1 accepts the first document. If the
  // edge fails, the site is not waited for. A failure is printed and the benchmark goes on.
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

void showSingleRequests(const ServerProcess& server, const Fleet& fleet) {
  // C++ leaves the order in which arguments are evaluated open, so the three times are samples and
  // not a sequence. Distinct rounds keep the ports apart in whatever order the calls run.
  say(format("one change with no agent polling answers in %.1f ms, %.1f ms, %.1f ms",
             change(server, fleet, 301), change(server, fleet, 302), change(server, fleet, 303)));
  // Edges come first in the list and sites last, so back() is a site and the first three entries
  // are edges, given at least three of them.
  const SeededAgent& site = fleet.agents.back();
  say(
      format("one edge report alone answers in %.1f ms, %.1f ms, %.1f ms; a site report in "
             "%.1f ms, %.1f ms, %.1f ms",
             reportOnce(server, fleet.agents[0]), reportOnce(server, fleet.agents[1]),
             reportOnce(server, fleet.agents[2]), reportOnce(server, site),
             reportOnce(server, site), reportOnce(server, site)));
}

// Three changes one after the other; the worst p99, or -1 when one did not reach everyone.
double worstWake(const ServerProcess& server, const Fleet& fleet, PollFleet& polls, int base) {
  double worst = 0;
  bool missed = false;
  for (int round = 1; round <= 3; ++round) {
    double p99 = wake(server, fleet, polls, base + round, format("wake-up %d", round));
    // The miss is remembered separately because max would drop a -1: results of 120, -1 and 90
    // must give -1, not 120. The remaining rounds still run after a miss.
    missed = missed || p99 < 0;
    worst = std::max(worst, p99);
  }
  return missed ? -1 : worst;
}

// Opens every poll, half of them first, lets them park and measures what holding them costs
// the server: its memory growth over all polls and over the second half alone (without what
// the first documents and connections cost once), and its CPU time while they wait.
ParkedFigures park(const ServerProcess& server, PollFleet& polls) {
  // The baseline has to be read before the polls start, or the first connections would already be
  // part of it.
  int64_t before = server.residentKB();
  size_t half = polls.size() / 2;
  polls.start();
  bool parked = parkUpTo(polls, half);
  int64_t halfway = server.residentKB();
  auto opened = std::chrono::steady_clock::now();
  // The call stands on the left of && so that the second half is opened even when the first half
  // did not park completely.
  parked = parkUpTo(polls, polls.size()) && parked;
  // One second is subtracted for the fixed pause at the end of parkUpTo.
  double openSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count() - 1;
  int64_t rss = server.residentKB();
  size_t files = server.openFiles();
  int64_t renewedBefore = polls.unchanged();
  double cpu0 = server.cpuSeconds();
  std::this_thread::sleep_for(5s);
  // CPU seconds over the 5 s window as a share of one core: 0.05 s used gives 1%.
  double cpu = (server.cpuSeconds() - cpu0) / 5 * 100;
  // Growth of 40,000 KB over 10,000 polls is 4 KB each. The second divisor is the size minus half,
  // so an odd fleet is counted correctly: 10,001 polls split into 5,000 and 5,001.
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

LoadFigures reportLoad(const ServerProcess& server, const Fleet& fleet, PollFleet& polls,
                       std::chrono::seconds duration) {
  LoadFigures out;
  std::vector<std::string> requests = reportsOf(fleet);
  say(format(
      "\n-- reports: %d agents, each every 30 s, for %d s (%.0f reports/s), with the %d "
      "polls parked",
      requests.size(), duration.count(), static_cast<double>(requests.size()) / 30, polls.size()));
  ReportResults results;
  // The thread writes results and reads requests by reference, so both must outlive it, and
  // results may not be touched before the join.
  std::thread load(
      [&] { results = postReports(server.port(), requests, 30s, duration, kReportLines); });
  // Waiting half the duration puts the change in the middle of the load, with reports due both
  // before and after it.
  std::this_thread::sleep_for(duration / 2);
  auto changedAt = std::chrono::steady_clock::now();
  out.wakeP99 = wake(server, fleet, polls, 100, "wake-up during the reports");
  load.join();
  std::string failed;
  // Status 0 is the key for a report that got no answer because its connection was lost; other
  // keys are HTTP status codes.
  for (const auto& [status, count] : results.failedBy) {
    failed += format(" %d with %s", count,
                     status == 0 ? "the connection lost" : format("status %d", status));
  }
  say(format("reports: %d answered in %.1f s (%.0f/s), %d failed%s", results.latencyMs.size(),
             results.seconds, static_cast<double>(results.latencyMs.size()) / results.seconds,
             results.failures, failed));
  // Reports due while the change's documents go out wait behind them; show them apart.
  std::vector<double> quiet, nearChange, edges, sites;
  // The latency, due time and agent vectors are parallel, so one index describes one answered
  // report. It lands in two groups, by time and by kind. A report due 0.5 s before the change is
  // near it, one due 2 s after is not.
  for (size_t i = 0; i < results.latencyMs.size(); ++i) {
    auto offset = results.dueAt[i] - changedAt;
    bool near = offset > -1s && offset < 2s;
    (near ? nearChange : quiet).push_back(results.latencyMs[i]);
    (fleet.agents[results.agent[i]].edge ? edges : sites).push_back(results.latencyMs[i]);
  }
  std::vector<double> all = results.latencyMs;
  out.reportP99 = percentile(all, 0.99);
  printLatencies("all reports", all);
  printLatencies("reports due from 1 s before to 2 s after the change", nearChange);
  printLatencies("the other reports", quiet);
  printLatencies("edge reports (status and stats of 10 mappings each)", edges);
  printLatencies("site reports", sites);
  return out;
}

namespace {

// The gap between writes is the whole number 1000 / 50 = 20 ms. A rate that does not divide 1000
// would be rounded and no longer match the number of writes planned.
constexpr int kWritesPerSecond = 50;
constexpr int kReportsPerSecond = 300;

// Answered writes leave a latency and refused ones are just counted, so the two together make up
// the writes attempted.
struct WriteResults {
  std::vector<double> latencyMs;
  int64_t refused = 0;
};

// Creates mappings at kWritesPerSecond for the duration; before sending the last one, starts
// timing the fleet's way to the version it makes.
WriteResults steadyWrites(const ServerProcess& server, const Fleet& fleet, PollFleet& polls,
                          std::chrono::seconds duration) {
  WriteResults out;
  int64_t writes = kWritesPerSecond * duration.count();
  // Read before the first write, because the final version is worked out as this plus the number
  // of writes, with each write raising it by one.
  int64_t version = polls.highest();
  auto start = Clock::now();
  for (int64_t i = 0; i < writes; ++i) {
    // Due times are fixed from the start and do not shift when an answer is slow. If write 0 takes
    // 50 ms, write 1, due at 20 ms, goes out at once, and its latency includes the 30 ms it
    // waited.
    auto due = start + i * std::chrono::milliseconds(1000 / kWritesPerSecond);
    std::this_thread::sleep_until(due);
    if (i == writes - 1) {
      // Set just before the last write goes out, so that its document cannot arrive untimed and
      // the delays do not include the earlier writes.
      polls.expect(version + writes, Clock::now());
    }
    if (change(server, fleet, static_cast<int>(1000 + i)) < 0) {
      ++out.refused;
      continue;
    }
    out.latencyMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
  }
  return out;
}

}  // namespace

SustainedFigures sustainedLoad(const ServerProcess& server, const Fleet& fleet, PollFleet& polls,
                               std::chrono::seconds duration) {
  SustainedFigures out;
  std::vector<std::string> requests = reportsOf(fleet);
  // Each agent reports once per period, so the period sets the total rate: 10,000 agents at 300
  // reports per second give 33,333 ms.
  auto period = std::chrono::milliseconds(requests.size() * 1000 / kReportsPerSecond);
  say(
      format("\n-- sustained: %d configuration writes/s and %d reports/s for %d s, with the %d "
             "polls parked",
             kWritesPerSecond, kReportsPerSecond, duration.count(), polls.size()));
  double cpu0 = server.cpuSeconds();
  ReportResults reports;
  std::thread load(
      [&] { reports = postReports(server.port(), requests, period, duration, kReportLines); });
  // The writes run on this thread beside the report thread, so the two loads overlap for the whole
  // duration.
  WriteResults writes = steadyWrites(server, fleet, polls, duration);
  load.join();
  bool all = waitUntil(30s, [&] { return polls.reached() >= polls.size(); });
  double cpu = server.cpuSeconds() - cpu0;
  std::vector<double> reached = polls.delaysMs();
  // The slowest agent's delay counts here, not a p99. It is valid only when all have arrived;
  // otherwise -1 makes the target read as not measured.
  out.latestMs = all ? percentile(reached, 1.0) : -1;
  // Failed reports and refused writes share one figure, which is held to a target of none.
  out.refused = writes.refused + reports.failures;
  out.writeP99 = percentile(writes.latencyMs, 0.99);
  out.reportP99 = percentile(reports.latencyMs, 0.99);
  say(
      format("writes: %d answered, %d refused; latency from due time p50 %.2f ms  p99 %.2f ms  "
             "max %.1f ms",
             writes.latencyMs.size(), writes.refused, percentile(writes.latencyMs, 0.5),
             out.writeP99, percentile(writes.latencyMs, 1.0)));
  printLatencies(format("reports (%d failed)", reports.failures), reports.latencyMs);
  say(format(
      "%d of %d agents had the last write's version %.1f ms after it was sent "
      "(server CPU %.1f s over the phase)%s",
      reached.size(), polls.size(), out.latestMs, cpu, all ? "" : " -- NOT ALL within 30 s"));
  return out;
}

}  // namespace lf::bench
