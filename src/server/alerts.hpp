#pragma once
// Alert evaluation: turns the problems listed at one instant into alerts with a lifecycle. A
// problem must last for the debounce before anyone is told; a firing alert is repeated at the
// organization's reminder interval and resolved exactly once when its problem is judged gone.
// Every notice is recorded in the history. The evaluation runs under mu; the deliveries it
// queues run afterwards on the server's delivery pool, each on its own, never under mu.

#include <vector>

#include "base/time.hpp"
#include "server/alert_delivery.hpp"
#include "server/server.hpp"

namespace lf {

// One evaluation at `now`: updates the open alerts and their rows, and gives the notices to
// send, in the order they were decided.
std::vector<delivery> evaluateAlertsLocked(Server& srv, Time now) REQUIRES(srv.mu);

// One evaluation, then every notice handed to a delivery task of its own.
void evaluateAlerts(Server& srv, Time now) EXCLUDES(srv.mu);

}  // namespace lf
