#pragma once
// Monitor synchronisation: one run brings the monitoring server's monitors in line with the
// mappings (creates the missing, updates the drifted, deletes those of mappings that went
// away), touching only the monitors whose ids the settings remember. Runs come from the loop
// and from the sync-now route; the monitor run lock keeps them from overlapping, and the calls to
// the monitoring server are made without mu.

#include "base/error.hpp"
#include "base/http/message.hpp"
#include "server/core/server.hpp"
#include "server/http/guards.hpp"
#include "server/monitor/monitor_state.hpp"

namespace lf {

// One reconciliation. Does nothing while synchronisation is off; otherwise records its outcome
// in the monitor status and keeps the ids it learnt, and fails with every failed call's message,
// one per line.
Status syncVintrel(Server& srv) EXCLUDES(srv.mu, srv.monitorRun->mu);

// POST /api/admin/settings/vintrel-sync: one reconciliation now; answers its status record.
void postVintrelSync(Server& srv, http::Request& req, http::Response& res, const principal& p);

}  // namespace lf
