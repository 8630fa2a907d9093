#pragma once
// What agents report and what finds their records fast: kept in memory, never persisted, and
// used under the server's mu (Server::agentRuntime).

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/model/model.hpp"
#include "server/agents/agentindex.hpp"
#include "server/agents/ownerindex.hpp"
#include "server/core/agent_presence.hpp"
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

struct AgentRuntime final : RuntimeTable, AgentPresence {
  // By mapping id, by mail relay id, by site id.
  std::map<std::string, model::MappingStatus> status;
  std::map<std::string, std::string> mailStatus;
  std::map<std::string, model::MailCheck> mailChecks;
  std::map<std::string, std::vector<model::Container>> containers;
  std::map<std::string, std::vector<model::DiscoveredService>> discovered;
  // Agents by token, for the configuration polls and reports.
  AgentIndex agents;
  // The mappings, local sites and mail relays of each agent, for its reports.
  OwnerIndex owned;
  // By agent id (edge or site).
  std::map<std::string, AgentUpdateRun> updRuns;
  // What the agents' documents of the latest version answered are built from (configdocs.hpp).
  std::shared_ptr<const ConfigSnapshot> configSnapshot;

  std::optional<model::MappingStatus> mappingStatus(const std::string& id) const override;
  void mappingChanged(const std::string& id) override;

  void mappingGone(const std::string& id) override;
  void siteGone(const std::string& id) override;
  void relayGone(const std::string& id) override;
  void edgeGone(const std::string& id) override;
};

}  // namespace lf
