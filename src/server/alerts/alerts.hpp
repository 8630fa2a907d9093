#pragma once
// Alert evaluation: turns the problems listed at one instant into alerts with a lifecycle. A
// problem must last for the debounce before anyone is told; a firing alert is repeated at the
// organization's reminder interval and resolved exactly once when its problem is judged gone.
// Every notice is recorded in the history. The problems are found first (the store's queries
// without mu), then mu is taken only to apply them to the open alerts; the rows that changed are
// written after it is released. The deliveries run afterwards on the server's delivery pool,
// each on its own, never under mu.

#include <vector>

#include "base/time.hpp"
#include "server/alerts/alert_book.hpp"
#include "server/alerts/alert_delivery.hpp"
#include "server/core/server.hpp"

namespace lf {

// One evaluation at `now`: updates the open alerts and the rows of those that changed, and
// gives the notices to send, in the order they were decided. One runs at a time.
std::vector<delivery> evaluateAlertsAt(Server& srv, Time now) EXCLUDES(srv.mu, srv.alertRun->mu);

// One evaluation, then every notice handed to a delivery task of its own.
void evaluateAlerts(Server& srv, Time now) EXCLUDES(srv.mu);

}  // namespace lf
