#pragma once
// The traffic routes of an organization: running totals per mapping, hourly history of every
// mapping, and the detail view of one mapping or of all of them. Mapping identifiers are
// collected under the server's mu; the traffic tables are read after it is released.

#include "base/http/message.hpp"
#include "server/core/server.hpp"
#include "server/http/guards.hpp"

namespace lf {

// GET /api/orgs/{org}/stats
void getOrgStats(Server& srv, http::Request& req, http::Response& res, const orgCtx& c);
// GET /api/orgs/{org}/traffic?hours=N
void getOrgTraffic(Server& srv, http::Request& req, http::Response& res, const orgCtx& c);
// GET /api/orgs/{org}/traffic/{id}?range=R, {id} a mapping of the organization or "all"
void getOrgTrafficDetail(Server& srv, http::Request& req, http::Response& res, const orgCtx& c);

}  // namespace lf
