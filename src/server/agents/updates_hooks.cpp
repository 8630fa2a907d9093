/*
 * Applies the update part of an agent's report to the stored record and to the table of update
 * runs. noteUpdateReport overwrites the stored version, so it hands back the earlier one;
 * recordUpdateProgress compares an earlier and a current version to tell that a run has ended.
 */
#include "server/agents/updates_hooks.hpp"

#include <ctime>

#include "base/text.hpp"
#include "server/agents/agent_runtime.hpp"

namespace lf {

namespace {

// A run keeps what its progress view shows: the last lines, each of bounded length.
constexpr size_t kRunLines = 200;
constexpr size_t kLineBytes = 512;

// Keeps the newest lines: of 250 the first 50 are skipped. Narrowing the span copies nothing, so
// only lines that stay are cut and copied.
std::vector<std::string> boundedLines(std::span<const std::string> lines) {
  if (lines.size() > kRunLines) {
    lines = lines.subspan(lines.size() - kRunLines);
  }
  std::vector<std::string> kept;
  kept.reserve(lines.size());
  for (const std::string& line : lines) {
    kept.push_back(cutValidUTF8(line, kLineBytes));
  }
  return kept;
}

}  // namespace

std::string timeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  size_t n = std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return std::string(text, n);
}

UpdateNote noteUpdateReport(AgentUpdateFields agent, const ReportedUpdate& report) {
  UpdateNote note{agent.Version};
  // Must be worked out before the stored version is replaced below. An agent with no stored
  // version yet does not count as changed.
  bool changed =
      !agent.Version.empty() && !report.Version.empty() && agent.Version != report.Version;
  if (!report.Version.empty()) {
    agent.Version = std::string(report.Version);
  }
  agent.AutoUpdate = report.AutoUpdate;
  if (agent.UpdateID.empty()) {
    return note;
  }
  // The agent's own message wins over the version change when a report brings both.
  if (report.UpdateID == agent.UpdateID && !report.UpdateMsg.empty()) {
    agent.UpdateMsg = std::string(report.UpdateMsg);
  } else if (changed) {
    agent.UpdateMsg = "updated to " + agent.Version;
  } else {
    return note;
  }
  // Clearing the id is what ends the request, so later reports return early above and leave the
  // outcome message alone.
  agent.UpdateID.clear();
  note.finished = true;
  return note;
}

void recordUpdateProgress(Server& srv, const std::string& agentID, std::string_view updateID,
                          std::string_view stage, int64_t pct, std::span<const std::string> lines,
                          std::string_view previous, std::string_view current) {
  auto it = srv.agentRuntime->updRuns.find(agentID);
  if (it != srv.agentRuntime->updRuns.end() && it->second.Stage != "done" && !previous.empty() &&
      !current.empty() && previous != current) {
    AgentUpdateRun& run = it->second;
    run.Lines.push_back(timeStamp() + " Now running " + std::string(current));
    // Runs are stored with at most kRunLines lines and only one was added, so dropping the oldest
    // restores the limit.
    if (run.Lines.size() > kRunLines) {
      run.Lines.erase(run.Lines.begin());
    }
    run.Stage = "done";
    run.Pct = 100;
    return;
  }
  if (updateID.empty() || (stage.empty() && lines.empty())) {
    return;
  }
  // Only the same id is held back; progress under a new id replaces the finished run.
  if (it != srv.agentRuntime->updRuns.end() && it->second.ID == updateID &&
      it->second.Stage == "done") {
    return;
  }
  srv.agentRuntime->updRuns[agentID] =
      AgentUpdateRun{std::string(updateID), std::string(stage), pct, boundedLines(lines)};
}

}  // namespace lf
