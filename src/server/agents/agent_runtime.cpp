#include "server/agents/agent_runtime.hpp"

namespace lf {

std::optional<model::MappingStatus> AgentRuntime::mappingStatus(const std::string& id) const {
  auto it = status.find(id);
  return it != status.end() ? std::optional(it->second) : std::nullopt;
}

void AgentRuntime::mappingChanged(const std::string& id) { status.erase(id); }

void AgentRuntime::mappingGone(const std::string& id) { status.erase(id); }

void AgentRuntime::siteGone(const std::string& id) {
  containers.erase(id);
  discovered.erase(id);
  updRuns.erase(id);
}

void AgentRuntime::relayGone(const std::string& id) {
  mailStatus.erase(id);
  mailChecks.erase(id);
}

void AgentRuntime::edgeGone(const std::string& id) { updRuns.erase(id); }

}  // namespace lf
