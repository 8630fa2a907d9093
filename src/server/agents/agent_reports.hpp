#pragma once
// Agent reports: what edges and sites post about themselves between configuration polls. A
// report refreshes the agent's record and the server's in-memory tables, adds traffic to the
// totals, and announces a change only when other agents must learn of it. Each report is
// applied under one hold of mu.

#include "base/http/message.hpp"
#include "server/core/server.hpp"

namespace lf {

// POST /edge/report and POST /site/report; the agent's token is checked by the handler.
void postEdgeReport(Server& srv, http::Request& req, http::Response& res);
void postSiteReport(Server& srv, http::Request& req, http::Response& res);

}  // namespace lf
