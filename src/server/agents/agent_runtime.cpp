#include "server/agents/agent_runtime.hpp"

namespace lf {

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
