#pragma once
// The agents' reports shared by replicas on one PostgreSQL database (tables presence_reports and
// presence_contacts), so that a report posted to one replica is seen by every other within
// about one interval. Calls under the server's mu read and change only this process's copy;
// a thread of its own writes what was reported here and then reads what the others wrote, once
// every interval, never under mu. Reports are rows of their own per record, last writer wins;
// last contact is one column that only ever moves forward, so a late or stale write never
// takes it back.

#include <chrono>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "server/core/agent_presence.hpp"

namespace lf {

constexpr std::chrono::milliseconds kPresenceInterval{1000};

// Connects, creates or completes the tables and reads every report stored so far; fails when
// the database cannot be reached.
Result<std::unique_ptr<AgentPresence>> openPgPresence(
    const std::string& url, std::chrono::milliseconds interval = kPresenceInterval);

}  // namespace lf
