#pragma once
// The tunnel address plan: every edge and every site that is not local holds one address in
// 100.89.0.0/16, unique across both; allocation always takes the lowest free one, so an
// address freed by a deletion is handed out again.

#include <string>

#include "server/core/server.hpp"

namespace lf {

// The lowest free tunnel address, or empty text when the plan is used up.
std::string allocIPLocked(Server& srv) REQUIRES(srv.mu);
// Gives every edge and non-local site without a tunnel address one.
void backfillTunnelIPsLocked(Server& srv) REQUIRES(srv.mu);

}  // namespace lf
