#pragma once
// Problem detection: everything wrong right now, rebuilt from the server's state at one
// instant (agents that stopped calling in, ports that cannot listen, certificate trouble,
// unhealthy targets, traffic over its limits, mail relays that cannot run or will get mail
// rejected, DKIM records that do not match, domains whose mail fails DMARC), as a table keyed
// by a stable text key. It keeps nothing between runs. What the state and the agents' reports
// show is read under the server's mu; the traffic and DMARC steps, which query the store, work
// on what was copied then and run without it, so no request waits for their queries.

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "server/core/server.hpp"
#include "server/state/alertstate.hpp"

namespace lf {

// One listed problem; org is empty for a server-wide one.
struct problem {
  std::string org;
  std::string kind;
  std::string name;
  std::string msg;

  bool operator==(const problem&) const = default;
};

// Problem key → problem; keys in ascending byte order.
using problemTable = std::map<std::string, problem>;

// Enters one problem; a later entry under the same key replaces the earlier one.
using addProblem =
    std::function<void(const std::string& key, const std::string& org, const std::string& kind,
                       const std::string& name, const std::string& msg)>;

// How long an agent may stay silent before it counts as offline: the option when positive,
// else 90 seconds.
std::chrono::nanoseconds offlineAfterOf(const Options& o);

// One mapping whose organization asks for traffic alerts, as the state held it.
struct trafficCheck {
  std::string mapping;
  std::string org;
  std::string name;
  int64_t spikeFactor = 0;  // below 1: no spike check
  int64_t dailyMB = 0;      // below 1: no daily limit
};

// One organization with a DKIM key, and the source addresses of its mail relays.
struct dmarcCheck {
  std::string org;
  std::set<std::string> ours;
};

// What one run found: the table, the open alerts whose vanished problem the state could judge
// at that instant (judgeableLocked), and the checks of the steps that query the store.
struct problemScan {
  problemTable table;
  std::set<std::string> judgeable;
  std::vector<trafficCheck> traffic;
  std::vector<dmarcCheck> dmarc;
};

// Everything wrong at `now` (every age is measured against it): the state is read under mu,
// the store's tables after it is released; the table is then complete.
problemScan findProblems(Server& srv, Time now) EXCLUDES(srv.mu);

// The problems the state and the agents' reports show at `now`, the open alerts judgeable
// then, and the traffic and DMARC checks of enabled mappings on online edges and of
// organizations with DKIM keys.
problemScan scanProblemsLocked(Server& srv, Time now) REQUIRES(srv.mu);

// The traffic step: spikes against a mapping's usual traffic, and traffic since midnight UTC
// over its organization's daily limit. Queries the traffic tables; takes no lock.
void trafficProblems(EventStore& events, const std::vector<trafficCheck>& checks, Time now,
                     const addProblem& add);

// The DMARC step: every domain whose mail from the organization's relay addresses passed
// DMARC less than 90% of the time (at least 20 messages) in the last 30 days. Reads the stored
// reports; takes no lock.
void dmarcProblems(EventStore& events, const std::vector<dmarcCheck>& checks,
                   const addProblem& add);

// For an open alert whose key the latest table no longer lists: whether the server knows
// enough to call the problem gone. The object being gone settles it; otherwise the agent
// concerned must have reported since the server started.
bool judgeableLocked(Server& srv, const alertState& alert) REQUIRES(srv.mu);

}  // namespace lf
