// The tunnel address plan: every edge and every site that is not local holds one address in
// 100.89.0.0/16, unique across both; allocation always takes the lowest free one, so an
// address freed by a deletion is handed out again.

#include <algorithm>
#include <unordered_set>

#include "server/network/tunnelip.hpp"

namespace lf {

namespace {

// The plan's last step, 100.89.255.254; a larger option must not leave the /16.
constexpr int64_t kMaxSteps = 65534;

}  // namespace

std::string allocIPLocked(Server& srv) {
  std::unordered_set<std::string> taken;
  for (const model::Edge& e : srv.st.Edges) {
    taken.insert(e.TunnelIP);
  }
  for (const model::Site& s : srv.st.Sites) {
    taken.insert(s.TunnelIP);
  }
  int64_t steps = std::min(srv.opts.TunnelIPSteps, kMaxSteps);
  for (int64_t n = 1; n <= steps; ++n) {
    int64_t x = n / 256;
    int64_t y = n % 256;
    if (y == 0 || y == 255) {
      continue;
    }
    std::string candidate = "100.89." + std::to_string(x) + "." + std::to_string(y);
    if (!taken.contains(candidate)) {
      return candidate;
    }
  }
  return "";
}

// Run once at start, before the first save: records made while the plan was full, or by a
// version without tunnel addresses, get one now.
void backfillTunnelIPsLocked(Server& srv) {
  for (model::Edge& e : srv.st.Edges) {
    if (e.TunnelIP.empty()) {
      e.TunnelIP = allocIPLocked(srv);
    }
  }
  for (model::Site& s : srv.st.Sites) {
    if (!s.Local && s.TunnelIP.empty()) {
      s.TunnelIP = allocIPLocked(srv);
    }
  }
}

}  // namespace lf
