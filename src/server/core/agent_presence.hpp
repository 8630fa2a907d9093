#pragma once
// What agents last reported about the mappings they serve, as features that the agents' own
// code depends on ask for it; the agents keep it (AgentRuntime) and the server hands it out as
// Server::presence. Called with the server's mu held.

#include <optional>
#include <string>

#include "lib/model/model.hpp"

namespace lf {

class AgentPresence {
 public:
  virtual ~AgentPresence() = default;
  // The mapping's last reported status, if its edge reported one since the mapping last changed.
  virtual std::optional<model::MappingStatus> mappingStatus(const std::string& id) const = 0;
  // The mapping changed: what was reported about its old form no longer holds.
  virtual void mappingChanged(const std::string& id) = 0;
};

}  // namespace lf
