#pragma once
// The alert routes: what is wrong now and what was sent, the channels alerts go to (with a
// test send through one of them), and an organization's alert timing and traffic thresholds.
// Organization routes work on that organization's channels, the admin routes on the server's
// own (empty organization). Handlers take mu for their read or change only; the history query
// and the test send run without it, the test on a route of outbound work.

#include "server/http/guards.hpp"

namespace lf {

// GET /api/orgs/{org}/alerts and GET /api/admin/alerts.
void orgAlerts(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);
void serverAlerts(Server& srv, http::Request& req, http::Response& res, const principal& p);

// POST .../alerts/channels and PUT .../alerts/channels/{id}.
void saveOrgChannel(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);
void saveServerChannel(Server& srv, http::Request& req, http::Response& res, const principal& p);

// DELETE .../alerts/channels/{id}.
void deleteOrgChannel(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);
void deleteServerChannel(Server& srv, http::Request& req, http::Response& res, const principal& p);

// POST .../alerts/channels/{id}/test: sends the test notice now and shows any error.
void testOrgChannel(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);
void testServerChannel(Server& srv, http::Request& req, http::Response& res, const principal& p);

// PUT /api/orgs/{org}/alerts/settings and PUT /api/orgs/{org}/alerts/traffic.
void putAlertTiming(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);
void putTrafficThresholds(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);

}  // namespace lf
