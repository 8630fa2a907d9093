#include "server/agents/agent_runtime.hpp"

namespace lf {

void AgentRuntime::siteGone(const std::string& id) { updRuns.erase(id); }

void AgentRuntime::edgeGone(const std::string& id) { updRuns.erase(id); }

}  // namespace lf
