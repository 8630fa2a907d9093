#pragma once
// The measured steps of the agents benchmark, each printing its figures as it goes: the
// documents as the stand-in agents see them, single requests with nobody polling, parking
// every poll, timed wake-ups and the report load. Used from one thread.

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "agents/fleet.hpp"
#include "agents/polls.hpp"
#include "agents/process.hpp"

namespace lf::bench {

// The server runs on cores 0 to kServerCores - 1.
inline constexpr size_t kServerCores = 4;

// One line of the benchmark's output.
void say(const std::string& line);

// Polls the condition every 10 ms until it holds or the limit passes; whether it held.
template <class Pred>
bool waitUntil(std::chrono::seconds limit, Pred done) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A tcp mapping on the fleet's edge made through the API; its answer time in ms, or -1 when
// it was refused. `round` numbers its port.
double change(const ServerProcess& server, const Fleet& fleet, int round);

std::vector<PollingAgent> pollersOf(const Fleet& fleet);

// The documents of one edge and one site, fetched by the stand-in agents.
void showDocuments(const ServerProcess& server, const Fleet& fleet);
// A change and a few reports, each sent alone.
void showSingleRequests(const ServerProcess& server, const Fleet& fleet);

struct ParkedFigures {
  double kbPerPoll = 0;   // server memory growth over all polls, per poll
  double marginalKB = 0;  // the same over the second half alone
  double cpuPercent = 0;  // of one core while they wait
};
// Opens every poll and measures what holding them costs the server.
ParkedFigures park(const ServerProcess& server, PollFleet& polls);

// Three changes one after the other, each timed until every agent has its new document; the
// worst p99 in ms, or -1 when one did not reach everyone. `base` numbers the changes.
double worstWake(const ServerProcess& server, const Fleet& fleet, PollFleet& polls, int base);

struct LoadFigures {
  double reportP99 = 0;  // ms, over every report
  double wakeP99 = 0;    // ms, of one change made halfway, or -1
};
// Every agent reports every 30 s for the duration, with its poll parked.
LoadFigures reportLoad(const ServerProcess& server, const Fleet& fleet, PollFleet& polls,
                       std::chrono::seconds duration);

struct SustainedFigures {
  double writeP99 = -1;   // ms from each write's due time to its answer
  double reportP99 = -1;  // ms from each report's due time to its answer
  int64_t refused = 0;    // writes and reports not answered 200
  double latestMs = -1;   // from the last write until every agent had its version, or -1
};
// Configuration writes and reports at steady rates for the duration, every poll parked.
SustainedFigures sustainedLoad(const ServerProcess& server, const Fleet& fleet, PollFleet& polls,
                               std::chrono::seconds duration);

}  // namespace lf::bench
