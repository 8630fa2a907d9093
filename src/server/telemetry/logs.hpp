#pragma once
// The access and audit log routes: edges post the access entries of the mappings and mail
// relays they serve; organization administrators read their organization's logs and server
// administrators the server-wide audit entries. The server's mu is held only to identify the
// edge and the organization of each entry; the database work runs after it is released.

#include "base/http/message.hpp"
#include "server/core/server.hpp"
#include "server/http/guards.hpp"

namespace lf {

// POST /edge/logs: a JSON array of access entries; entries of records this edge does not serve
// are dropped.
void postEdgeLogs(Server& srv, http::Request& req, http::Response& res);
// Set on an access listing whose search stopped at the scan bound before filling the page: the
// "before" that lists the older rows it did not look at.
inline constexpr std::string_view kSearchContinueHeader = "X-Search-Continue-Before";

// GET /api/orgs/{org}/logs: the access log, or the audit log with kind=audit.
void getOrgLogs(Server& srv, http::Request& req, http::Response& res, const orgCtx& c);
// GET /api/admin/audit: the latest server-wide audit entries.
void getServerAudit(Server& srv, http::Request& req, http::Response& res, const principal& p);

}  // namespace lf
