#pragma once
// The agents' reports in the memory of the one process that receives them all: nothing is
// persisted, the reports come again within seconds of a restart. Last contact lives in the
// agents' records (their LastSeen, which the seen writer stores), so this keeps none of its own.
// Used under the server's mu.

#include <map>
#include <string>
#include <vector>

#include "server/core/agent_presence.hpp"

namespace lf {

class MemoryPresence final : public AgentPresence {
 public:
  std::optional<model::MappingStatus> mappingStatus(const std::string& id) const override;
  void reportMapping(const std::string& id, std::optional<model::MappingStatus> status) override;
  void mappingChanged(const std::string& id) override;
  std::optional<std::string> relayError(const std::string& id) const override;
  void reportRelayError(const std::string& id, std::optional<std::string> error) override;
  std::optional<model::MailCheck> mailCheck(const std::string& id) const override;
  void reportMailCheck(const std::string& id, model::MailCheck check) override;
  bool anyMailCheck() const override;
  std::vector<model::Container> containers(const std::string& siteID) const override;
  std::vector<model::DiscoveredService> discovered(const std::string& siteID) const override;
  void reportContainers(const std::string& siteID,
                        std::vector<model::Container> containers) override;
  void reportDiscovered(const std::string& siteID,
                        std::vector<model::DiscoveredService> services) override;
  Time lastContact(const std::string& agentID, Time recorded) const override;
  void contacted(const std::string& agentID, Time at) override;

  void mappingGone(const std::string& id) override;
  void siteGone(const std::string& id) override;
  void relayGone(const std::string& id) override;

 private:
  // By mapping id, by mail relay id, by site id.
  std::map<std::string, model::MappingStatus> status_;
  std::map<std::string, std::string> relayErrors_;
  std::map<std::string, model::MailCheck> mailChecks_;
  std::map<std::string, std::vector<model::Container>> containers_;
  std::map<std::string, std::vector<model::DiscoveredService>> discovered_;
};

}  // namespace lf
