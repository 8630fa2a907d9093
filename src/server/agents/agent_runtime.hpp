#pragma once
// What finds the agents' records fast and the update progress they report: kept in memory,
// never persisted, and used under the server's mu (Server::agentRuntime). Their other reports
// are the agent presence's (core/agent_presence.hpp).

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/model/model.hpp"
#include "server/agents/agentindex.hpp"
#include "server/agents/ownerindex.hpp"
#include "server/core/runtime_table.hpp"

namespace lf {

struct ConfigSnapshot;

// The update progress an agent last reported.
struct AgentUpdateRun {
  std::string ID;
  std::string Stage;
  int64_t Pct = 0;
  std::vector<std::string> Lines;
};

struct AgentRuntime final : RuntimeTable {
  // Agents by token, for the configuration polls and reports.
  AgentIndex agents;
  // The mappings, local sites and mail relays of each agent, for its reports.
  OwnerIndex owned;
  // By agent id (edge or site).
  std::map<std::string, AgentUpdateRun> updRuns;
  // What the agents' documents of the latest version answered are built from (configdocs.hpp).
  std::shared_ptr<const ConfigSnapshot> configSnapshot;

  void siteGone(const std::string& id) override;
  void edgeGone(const std::string& id) override;
};

}  // namespace lf
