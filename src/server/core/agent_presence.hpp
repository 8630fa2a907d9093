#pragma once
// What the agents last reported (mapping status, mail relay runs and checks, sites' containers
// and discovered services, last contact), as every feature reads and writes it: the agents'
// reports write it, the alerts, metrics, mail and views read it. One process keeps it in memory
// (agents/memory_presence.hpp); replicas share it through PostgreSQL (agents/pg_presence.hpp).
// The server hands it out as Server::presence; called with the server's mu held, and never
// slow there.

#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "lib/model/model.hpp"
#include "server/core/runtime_table.hpp"

namespace lf {

class AgentPresence : public RuntimeTable {
 public:
  // The mapping's last reported status, if its edge reported one since the mapping last changed.
  virtual std::optional<model::MappingStatus> mappingStatus(const std::string& id) const = 0;
  // The edge's report about the mapping: its status, or none when the report left it out.
  virtual void reportMapping(const std::string& id, std::optional<model::MappingStatus> status) = 0;
  // The mapping changed: what was reported about its old form no longer holds.
  virtual void mappingChanged(const std::string& id) = 0;

  // Why the mail relay cannot run ("" while it runs), if its site reported on it.
  virtual std::optional<std::string> relayError(const std::string& id) const = 0;
  // The site's report about the relay: its error ("" for none), or none when the report left
  // the relay out or the relay changed.
  virtual void reportRelayError(const std::string& id, std::optional<std::string> error) = 0;
  // The edge's last deliverability check of the relay.
  virtual std::optional<model::MailCheck> mailCheck(const std::string& id) const = 0;
  virtual void reportMailCheck(const std::string& id, model::MailCheck check) = 0;
  // Whether any relay has a check, so that its DKIM findings can be judged.
  virtual bool anyMailCheck() const = 0;

  // What the site last reported of its network; empty before its first report.
  virtual std::vector<model::Container> containers(const std::string& siteID) const = 0;
  virtual std::vector<model::DiscoveredService> discovered(const std::string& siteID) const = 0;
  virtual void reportContainers(const std::string& siteID,
                                std::vector<model::Container> containers) = 0;
  virtual void reportDiscovered(const std::string& siteID,
                                std::vector<model::DiscoveredService> services) = 0;

  // When the agent (an edge or a site) last called in: the later of `recorded`, the LastSeen of
  // its record in this process, and any contact this presence learnt of elsewhere.
  virtual Time lastContact(const std::string& agentID, Time recorded) const = 0;
  // The agent called in at `at`; its record's LastSeen is set by the caller.
  virtual void contacted(const std::string& agentID, Time at) = 0;
};

}  // namespace lf
