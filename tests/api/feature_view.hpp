#pragma once
// Read-only views of what the server's features keep in memory, for what no route shows. Each
// takes the server's lock and hands out a const view or a copy; nothing here changes state.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/harness.hpp"
#include "server/accounts/flow_state.hpp"
#include "server/agents/agent_runtime.hpp"
#include "server/alerts/alert_book.hpp"
#include "server/core/agent_presence.hpp"

namespace lf::test {

// `read` gets the agent runtime (its indexes, update progress) as a const reference, under the
// lock.
template <class F>
auto readAgentRuntime(TestServer& ts, F&& read) {
  MutexLock lock(ts.server().mu);
  return std::forward<F>(read)(std::as_const(*ts.server().agentRuntime));
}

// The records as the running server holds them, with what it keeps in memory until a later save:
// what an agent reported without a change to write, or what a failed save put back.
state heldState(TestServer& ts);

// `read` gets what the agents reported as a const reference, under the lock.
template <class F>
auto readPresence(TestServer& ts, F&& read) {
  MutexLock lock(ts.server().mu);
  return std::forward<F>(read)(std::as_const(*ts.server().presence));
}

// How many entries a sign-in flow table holds, all or the owner's.
size_t flowCount(TestServer& ts, FlowTable table, std::optional<std::string_view> owner = {});

// The open alerts by problem key.
std::map<std::string, alertState> openAlerts(TestServer& ts);

// Whether the exposure clock still holds the mapping.
bool exposureTimed(TestServer& ts, const std::string& mappingID);

}  // namespace lf::test
