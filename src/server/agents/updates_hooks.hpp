#pragma once
// The update fields of agent reports: what a report's version, auto-update flag and update
// progress change in the agent's record and in the in-memory table of update runs. Used by the
// report handlers under the server's mu; the update routes read what these leave behind.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "server/core/server.hpp"

namespace lf {

// The local time of day as HH:MM:SS, the stamp of every update progress line.
std::string timeStamp();

// The stored version and update fields of an edge or a site.
struct AgentUpdateFields {
  std::string& Version;
  bool& AutoUpdate;
  std::string& UpdateID;
  std::string& UpdateMsg;
};

// The version and update fields of one report.
struct ReportedUpdate {
  std::string_view Version;
  bool AutoUpdate = false;
  std::string_view UpdateID;
  std::string_view UpdateMsg;
};

// What a report did to the agent's update state.
struct UpdateNote {
  std::string previous;   // the version stored before the report
  bool finished = false;  // a pending update request ended with this report
};

// A non-empty reported version replaces the stored one and the auto-update flag always does. A
// pending request ends when the report names it with a message (kept as the outcome) or when
// the version changed ("updated to" the new one).
UpdateNote noteUpdateReport(AgentUpdateFields agent, const ReportedUpdate& report);

template <class Agent, class Report>
UpdateNote noteUpdateReport(Agent& agent, const Report& report) {
  return noteUpdateReport(
      AgentUpdateFields{agent.Version, agent.AutoUpdate, agent.UpdateID, agent.UpdateMsg},
      ReportedUpdate{report.Version, report.AutoUpdate, report.UpdateID, report.UpdateMsg});
}

// Keeps the agent's update run: closed as done once the agent runs another version, else
// replaced by the reported progress (a finished run of the same id is not reopened).
void recordUpdateProgress(Server& srv, const std::string& agentID, std::string_view updateID,
                          std::string_view stage, int64_t pct, std::span<const std::string> lines,
                          std::string_view previous, std::string_view current) REQUIRES(srv.mu);

}  // namespace lf
