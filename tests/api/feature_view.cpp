/*
 * Copies out what the running server holds in memory, so a test can inspect the result after the
 * lock is released; flowCount takes no server lock here and asks the flow state directly.
 */
#include "api/feature_view.hpp"

#include "server/network/expose_clock.hpp"

namespace lf::test {

state heldState(TestServer& ts) {
  MutexLock lock(ts.server().mu);
  return ts.server().st;
}

size_t flowCount(TestServer& ts, FlowTable table, std::optional<std::string_view> owner) {
  return std::as_const(*ts.server().flows).count(table, owner);
}

std::map<std::string, alertState> openAlerts(TestServer& ts) {
  MutexLock lock(ts.server().mu);
  return ts.server().alertBook->open;
}

bool exposureTimed(TestServer& ts, const std::string& mappingID) {
  MutexLock lock(ts.server().mu);
  return ts.server().exposures->ends.contains(mappingID);
}

}  // namespace lf::test
