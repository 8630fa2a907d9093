#pragma once
// Problem detection: everything wrong right now, rebuilt from the server's state at one
// instant (agents that stopped calling in, ports that cannot listen, certificate trouble,
// unhealthy targets, traffic over its limits, mail relays that cannot run or will get mail
// rejected, DKIM records that do not match, domains whose mail fails DMARC), as a table keyed
// by a stable text key. It keeps nothing between runs. Every function here expects the
// server's mu held; the traffic and DMARC steps query the store's tables while it is held.

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "base/time.hpp"
#include "server/alertstate.hpp"
#include "server/server.hpp"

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

// Everything wrong at `now`; every age is measured against it.
problemTable problemsLocked(Server& srv, Time now) REQUIRES(srv.mu);

// The traffic step: spikes against a mapping's usual traffic, and traffic since midnight UTC
// over its organization's daily limit, for enabled mappings whose edge is not offline. Queries
// the traffic tables.
void trafficProblemsLocked(Server& srv, Time now, const std::set<std::string>& offlineEdges,
                           const addProblem& add) REQUIRES(srv.mu);

// The DMARC step: for each organization with a DKIM key, every domain whose mail from the
// organization's relay addresses passed DMARC less than 90% of the time (at least 20 messages)
// in the last 30 days. Reads the stored reports.
void dmarcProblemsLocked(Server& srv, const addProblem& add) REQUIRES(srv.mu);

// For an open alert whose key the latest table no longer lists: whether the server knows
// enough to call the problem gone. The object being gone settles it; otherwise the agent
// concerned must have reported since the server started.
bool judgeableLocked(Server& srv, const alertState& alert) REQUIRES(srv.mu);

}  // namespace lf
