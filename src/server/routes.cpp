// The route table: method, path pattern, guard and handler of every endpoint, with the file
// that holds each block of handlers. Read this first.

#include "server/routes.hpp"

#include "base/log.hpp"
#include "server/accounts/accounts.hpp"
#include "server/accounts/adminusers.hpp"
#include "server/accounts/apikeys.hpp"
#include "server/accounts/idps.hpp"
#include "server/accounts/invites.hpp"
#include "server/accounts/oidc.hpp"
#include "server/accounts/orgs.hpp"
#include "server/accounts/settings.hpp"
#include "server/accounts/twofactor.hpp"
#include "server/agents/agent_config.hpp"
#include "server/agents/agent_reports.hpp"
#include "server/agents/agent_update.hpp"
#include "server/agents/site_reports.hpp"
#include "server/alerts/alerts_api.hpp"
#include "server/http/pages.hpp"
#include "server/http/reply.hpp"
#include "server/mail/dkim.hpp"
#include "server/mail/dmarc.hpp"
#include "server/mail/mail.hpp"
#include "server/mail/mailegress.hpp"
#include "server/monitor/vintrel_sync.hpp"
#include "server/network/domains.hpp"
#include "server/network/edges.hpp"
#include "server/network/expose.hpp"
#include "server/network/mappings.hpp"
#include "server/network/sites.hpp"
#include "server/telemetry/logs.hpp"
#include "server/telemetry/metrics.hpp"
#include "server/telemetry/traffic.hpp"
#include "server/updates/server_update.hpp"
#include "server/updates/versions.hpp"
#include "server/views/orgstate.hpp"
#include "server/visitors/resauth.hpp"
#include "server/visitors/shares.hpp"

namespace lf {

std::vector<ApiRoute> routes(Server& srv) {
  auto page = [](std::string_view (*body)()) {
    return [body](http::Request&, http::Response& res) { servePage(res, body()); };
  };
  auto plain = [&srv](void (*h)(Server&, http::Request&, http::Response&)) {
    return [&srv, h](http::Request& req, http::Response& res) { h(srv, req, res); };
  };
  auto byPrincipal = [&srv](void (*h)(Server&, http::Request&, http::Response&, const principal&)) {
    return [&srv, h](http::Request& req, http::Response& res, const principal& p) {
      h(srv, req, res, p);
    };
  };
  auto byOrg = [&srv](void (*h)(Server&, http::Request&, http::Response&, const orgCtx&)) {
    return [&srv, h](http::Request& req, http::Response& res, const orgCtx& c) {
      h(srv, req, res, c);
    };
  };
  // Slow work runs off the I/O threads, each kind on its own pool.
  using enum http::Work;
  return {
      // accounts.cpp, pages.cpp
      {"GET", "/api/public", asPublic(plain(&getPublic))},
      {"POST", "/api/setup", asPublic(plain(&postSetup)), PublicHashing},
      {"POST", "/api/login", asPublic(plain(&postLogin)), PublicHashing},
      {"GET", "/auth/r/{id}", asPublic(page(&pages::signin))},

      {"POST", "/api/logout", asUser(srv, byPrincipal(&postLogout))},
      {"GET", "/api/me", asUser(srv, byPrincipal(&getMe))},
      {"PUT", "/api/me", asUser(srv, byPrincipal(&putMe))},
      {"POST", "/api/me/password", asUser(srv, byPrincipal(&postPassword)), Hashing},
      {"GET", "/api/me/sessions", asUser(srv, byPrincipal(&getSessions))},
      {"DELETE", "/api/me/sessions/{id}", asUser(srv, byPrincipal(&deleteSession))},
      {"POST", "/api/me/sessions/revoke-others", asUser(srv, byPrincipal(&revokeOtherSessions))},

      // orgs.cpp
      {"GET", "/api/orgs", asPrincipal(plain(&listOrgs))},
      {"POST", "/api/orgs", asServerAdmin(srv, byPrincipal(&createOrg))},
      {"PUT", "/api/orgs/{org}", asOrgAdmin(srv, byOrg(&updateOrg))},
      {"DELETE", "/api/orgs/{org}", asOrgAdmin(srv, byOrg(&deleteOrg))},
      {"GET", "/api/orgs/{org}/roles", asMember(srv, byOrg(&listRoles))},
      {"POST", "/api/orgs/{org}/roles", asOrgAdmin(srv, byOrg(&saveRole))},
      {"PUT", "/api/orgs/{org}/roles/{role}", asOrgAdmin(srv, byOrg(&saveRole))},
      {"DELETE", "/api/orgs/{org}/roles/{role}", asOrgAdmin(srv, byOrg(&deleteRole))},
      {"GET", "/api/orgs/{org}/members", asOrgAdmin(srv, byOrg(&listMembers))},
      {"PUT", "/api/orgs/{org}/members/{user}", asOrgAdmin(srv, byOrg(&setMemberRole))},
      {"DELETE", "/api/orgs/{org}/members/{user}", asOrgAdmin(srv, byOrg(&removeMember))},

      // adminusers.cpp, settings.cpp, mail.cpp
      {"GET", "/api/admin/users", asServerAdmin(srv, byPrincipal(&adminUsers))},
      {"POST", "/api/admin/users", asServerAdmin(srv, byPrincipal(&adminCreateUser)), Hashing},
      {"PUT", "/api/admin/users/{id}", asServerAdmin(srv, byPrincipal(&adminUpdateUser)), Hashing},
      {"DELETE", "/api/admin/users/{id}", asServerAdmin(srv, byPrincipal(&adminDeleteUser))},
      {"GET", "/api/admin/settings", asServerAdmin(srv, byPrincipal(&getSettings))},
      {"PUT", "/api/admin/settings", asServerAdmin(srv, byPrincipal(&putSettings))},
      {"POST", "/api/admin/settings/test-mail", asServerAdmin(srv, byPrincipal(&postTestMail)),
       Outbound},

      // oidc.cpp, idps.cpp
      {"GET", "/auth/oidc/{id}/start", asPublic(plain(&oidcStart)), PublicCalls},
      {"GET", "/auth/oidc/callback", asPublic(plain(&oidcCallback)), PublicCalls},
      {"GET", "/api/admin/idps", asServerAdmin(srv, byPrincipal(&listIdPs))},
      {"POST", "/api/admin/idps", asServerAdmin(srv, byPrincipal(&saveIdP))},
      {"PUT", "/api/admin/idps/{id}", asServerAdmin(srv, byPrincipal(&saveIdP))},
      {"DELETE", "/api/admin/idps/{id}", asServerAdmin(srv, byPrincipal(&deleteIdP))},

      // edges.cpp, sites.cpp, domains.cpp
      {"GET", "/api/edges", asPrincipal(plain(&listEdges))},
      {"POST", "/api/edges", asServerAdmin(srv, byPrincipal(&createEdge))},
      {"PUT", "/api/edges/{id}", asServerAdmin(srv, byPrincipal(&updateEdge))},
      {"DELETE", "/api/edges/{id}", asServerAdmin(srv, byPrincipal(&deleteEdge))},
      {"POST", "/api/orgs/{org}/sites", asOrgAdmin(srv, byOrg(&createSite))},
      {"PUT", "/api/orgs/{org}/sites/{id}", asOrgAdmin(srv, byOrg(&updateSite))},
      {"DELETE", "/api/orgs/{org}/sites/{id}", asOrgAdmin(srv, byOrg(&deleteSite))},
      {"GET", "/api/orgs/{org}/sites/{id}/containers", asOrgAdmin(srv, byOrg(&siteContainers))},
      {"GET", "/api/orgs/{org}/sites/{id}/discovered", asOrgAdmin(srv, byOrg(&siteDiscovered))},
      {"POST", "/api/orgs/{org}/domains", asOrgAdmin(srv, byOrg(&addDomain))},
      {"DELETE", "/api/orgs/{org}/domains/{id}", asOrgAdmin(srv, byOrg(&deleteDomain))},
      {"POST", "/api/orgs/{org}/domains/{id}/check", asOrgAdmin(srv, byOrg(&checkDomain)), Resolve},

      // mappings.cpp
      {"POST", "/api/orgs/{org}/mappings", asOrgAdmin(srv, byOrg(&createMapping)), Hashing},
      {"PUT", "/api/orgs/{org}/mappings/{id}", asOrgAdmin(srv, byOrg(&updateMapping)), Hashing},
      {"DELETE", "/api/orgs/{org}/mappings/{id}", asOrgAdmin(srv, byOrg(&deleteMapping))},
      {"POST", "/api/orgs/{org}/mappings/{id}/revoke",
       asOrgAdmin(srv, byOrg(&revokeMappingVisitors))},
      // shares.cpp
      {"GET", "/api/orgs/{org}/mappings/{id}/shares", asOrgAdmin(srv, byOrg(&listShares))},
      {"POST", "/api/orgs/{org}/mappings/{id}/shares", asOrgAdmin(srv, byOrg(&createShare))},
      {"DELETE", "/api/orgs/{org}/mappings/{id}/shares/{share}",
       asOrgAdmin(srv, byOrg(&deleteShare))},

      // dmarc.cpp: parsing an upload and summarising a month of reports are CPU work
      {"GET", "/api/orgs/{org}/dmarc", asOrgAdmin(srv, byOrg(&listDMARC)), Heavy},
      {"POST", "/api/orgs/{org}/dmarc", asOrgAdmin(srv, byOrg(&uploadDMARC)), Heavy,
       kDMARCUploadLimit},
      {"DELETE", "/api/orgs/{org}/dmarc/{domain}", asOrgAdmin(srv, byOrg(&deleteDMARC))},

      // dkim.cpp: generating a key pair is CPU work
      {"GET", "/api/orgs/{org}/dkim", asOrgAdmin(srv, byOrg(&listDKIM))},
      {"POST", "/api/orgs/{org}/dkim", asOrgAdmin(srv, byOrg(&createDKIM)), Heavy},
      {"DELETE", "/api/orgs/{org}/dkim/{id}", asOrgAdmin(srv, byOrg(&deleteDKIM))},

      // agent_config.cpp
      {"GET", "/edge/config", asAgent(plain(&getEdgeConfig))},
      {"GET", "/site/config", asAgent(plain(&getSiteConfig))},

      // agent_reports.cpp
      {"POST", "/edge/report", asAgent(plain(&postEdgeReport))},
      {"POST", "/site/report", asAgent(plain(&postSiteReport))},

      // mailegress.cpp
      {"POST", "/api/orgs/{org}/mail-egress", asOrgAdmin(srv, byOrg(&createMailEgress))},
      {"PUT", "/api/orgs/{org}/mail-egress/{id}", asOrgAdmin(srv, byOrg(&updateMailEgress))},
      {"DELETE", "/api/orgs/{org}/mail-egress/{id}", asOrgAdmin(srv, byOrg(&deleteMailEgress))},

      // expose.cpp
      {"POST", "/api/orgs/{org}/expose", asOrgAdmin(srv, byOrg(&createExpose)), Hashing},
      {"GET", "/api/orgs/{org}/expose", asOrgAdmin(srv, byOrg(&listExposes))},
      {"GET", "/api/orgs/{org}/expose/{id}", asOrgAdmin(srv, byOrg(&getExpose))},
      {"POST", "/api/orgs/{org}/expose/{id}/renew", asOrgAdmin(srv, byOrg(&renewExpose))},
      {"DELETE", "/api/orgs/{org}/expose/{id}", asOrgAdmin(srv, byOrg(&deleteExpose))},

      // orgstate.cpp
      {"GET", "/api/orgs/{org}/state", asMember(srv, byOrg(&getOrgState))},

      // logs.cpp, traffic.cpp: log batches and searches may run long, so off the I/O threads,
      // and on pools of their own, so that no search delays the edges' batches
      {"POST", "/edge/logs", asAgent(plain(&postEdgeLogs)), Ingest},
      {"GET", "/api/orgs/{org}/logs", asOrgAdmin(srv, byOrg(&getOrgLogs)), Heavy},
      {"GET", "/api/admin/audit", asServerAdmin(srv, byPrincipal(&getServerAudit))},
      {"GET", "/api/orgs/{org}/stats", asMember(srv, byOrg(&getOrgStats))},
      {"GET", "/api/orgs/{org}/traffic", asMember(srv, byOrg(&getOrgTraffic))},
      {"GET", "/api/orgs/{org}/traffic/{id}", asMember(srv, byOrg(&getOrgTrafficDetail))},
      // metrics.cpp: its own token, no session or key
      {"GET", "/metrics", asPublic(plain(&getMetrics))},

      // twofactor.cpp, invites.cpp, apikeys.cpp
      {"POST", "/api/login/totp", asPublic(plain(&postLoginTOTP))},
      {"POST", "/api/me/2fa/setup", asUser(srv, byPrincipal(&postTOTPSetup))},
      {"POST", "/api/me/2fa/enable", asUser(srv, byPrincipal(&postTOTPEnable))},
      {"POST", "/api/me/2fa/disable", asUser(srv, byPrincipal(&postTOTPDisable)), Hashing},
      {"GET", "/api/invites/{token}", asPublic(plain(&inviteInfo))},
      {"POST", "/api/invites/accept", asPublic(plain(&acceptInvite)), PublicHashing},
      {"GET", "/api/orgs/{org}/invites", asOrgAdmin(srv, byOrg(&listInvites))},
      {"POST", "/api/orgs/{org}/invites", asOrgAdmin(srv, byOrg(&createInvite)), Outbound},
      {"DELETE", "/api/orgs/{org}/invites/{id}", asOrgAdmin(srv, byOrg(&deleteInvite))},
      {"GET", "/api/orgs/{org}/apikeys", asOrgAdmin(srv, byOrg(&listKeys))},
      {"POST", "/api/orgs/{org}/apikeys", asOrgAdmin(srv, byOrg(&createKey))},
      {"DELETE", "/api/orgs/{org}/apikeys/{id}", asOrgAdmin(srv, byOrg(&deleteKey))},
      {"GET", "/api/admin/apikeys", asServerAdminUser(srv, byPrincipal(&listServerKeys))},
      {"POST", "/api/admin/apikeys", asServerAdminUser(srv, byPrincipal(&createServerKey))},
      {"DELETE", "/api/admin/apikeys/{id}", asServerAdminUser(srv, byPrincipal(&deleteServerKey))},
      // resauth.cpp, visitor_codes.cpp (the visitor frame is in visitor_frame.cpp)
      {"GET", "/auth/r/{id}/info", asPublic(plain(&resourceInfo))},
      {"POST", "/auth/r/{id}/password", asVisitor(srv, "password", &resourcePassword),
       PublicHashing},
      {"POST", "/auth/r/{id}/pin", asVisitor(srv, "pin", &resourcePin), PublicHashing},
      {"POST", "/auth/r/{id}/sso", asVisitor(srv, "sso", &resourceSSO)},
      {"POST", "/auth/r/{id}/share", asVisitor(srv, "share", &resourceShare)},
      {"POST", "/auth/r/{id}/email/start", asVisitor(srv, "emailstart", &resourceEmailStart)},
      {"POST", "/auth/r/{id}/email/verify", asVisitor(srv, "emailverify", &resourceEmailVerify)},
      {"GET", "/api/me/resources", asUser(srv, byPrincipal(&myResources))},
      // alerts_api.cpp
      {"GET", "/api/orgs/{org}/alerts", asOrgAdmin(srv, byOrg(&orgAlerts))},
      {"GET", "/api/admin/alerts", asServerAdmin(srv, byPrincipal(&serverAlerts))},
      {"POST", "/api/orgs/{org}/alerts/channels", asOrgAdmin(srv, byOrg(&saveOrgChannel))},
      {"PUT", "/api/orgs/{org}/alerts/channels/{id}", asOrgAdmin(srv, byOrg(&saveOrgChannel))},
      {"DELETE", "/api/orgs/{org}/alerts/channels/{id}", asOrgAdmin(srv, byOrg(&deleteOrgChannel))},
      {"POST", "/api/orgs/{org}/alerts/channels/{id}/test", asOrgAdmin(srv, byOrg(&testOrgChannel)),
       Outbound},
      {"PUT", "/api/orgs/{org}/alerts/settings", asOrgAdmin(srv, byOrg(&putAlertTiming))},
      {"PUT", "/api/orgs/{org}/alerts/traffic", asOrgAdmin(srv, byOrg(&putTrafficThresholds))},
      {"POST", "/api/admin/alerts/channels", asServerAdmin(srv, byPrincipal(&saveServerChannel))},
      {"PUT", "/api/admin/alerts/channels/{id}",
       asServerAdmin(srv, byPrincipal(&saveServerChannel))},
      {"DELETE", "/api/admin/alerts/channels/{id}",
       asServerAdmin(srv, byPrincipal(&deleteServerChannel))},
      {"POST", "/api/admin/alerts/channels/{id}/test",
       asServerAdmin(srv, byPrincipal(&testServerChannel)), Outbound},

      // vintrel_sync.cpp
      {"POST", "/api/admin/settings/vintrel-sync",
       asServerAdmin(srv, byPrincipal(&postVintrelSync)), Outbound},
      // server_update.cpp, versions.cpp, agent_update.cpp
      {"GET", "/api/admin/update", asServerAdmin(srv, byPrincipal(&getUpdateCheck)), Outbound},
      {"POST", "/api/admin/update/apply", asServerAdmin(srv, byPrincipal(&postUpdateApply))},
      {"GET", "/api/admin/update/status", asServerAdmin(srv, byPrincipal(&getUpdateStatus))},
      {"GET", "/api/versions", asUser(srv, byPrincipal(&getVersions)), Outbound},
      {"POST", "/api/edges/{id}/update", asServerAdmin(srv, byPrincipal(&postEdgeUpdate))},
      {"GET", "/api/edges/{id}/update/log", asServerAdmin(srv, byPrincipal(&getEdgeUpdateLog))},
      {"POST", "/api/orgs/{org}/sites/{id}/update", asOrgAdmin(srv, byOrg(&postSiteUpdate))},
      {"GET", "/api/orgs/{org}/sites/{id}/update/log", asOrgAdmin(srv, byOrg(&getSiteUpdateLog))},
  };
}

namespace {

// Every request no route takes: the dashboard for its own paths, else a plain 404.
void serveRoot(http::Request& req, http::Response& res) {
  if (isDashboardPath(req.path)) {
    servePage(res, pages::dashboard());
    return;
  }
  writeNotFound(res);
}

// A handler that throws answers the JSON error reply instead of a bare text. The log names the
// route's pattern, not the path, since a path may carry a token (an invitation's, say).
http::Handler answeringErrors(http::Handler h, std::string pattern) {
  // The lambda owns both the handler and the pattern, since the returned handler is called long
  // after this function has ended. The wrapper has the same signature as what it wraps, so the
  // router cannot tell the difference and the fallback route can use it too.
  return [h = std::move(h), pattern = std::move(pattern)](http::Request& req, http::Response& res) {
    try {
      h(req, res);
    } catch (const std::exception& e) {
      // The exception's text goes to the log only. The client gets a fixed message, because what()
      // may describe internals.
      logf("http: %s %s: %s", req.method, pattern, e.what());
      // The handler may have set a status, headers or part of a body before it threw. Starting
      // from an empty response drops all of that; otherwise a cookie set just before the failure,
      // for example, would go out with the 500.
      res = http::Response{};
      // Passes through fail like other errors, so the client reads "Internal server error" with a
      // capital.
      fail(res, 500, "internal server error");
    }
  };
}

}  // namespace

std::shared_ptr<const http::Router> routerFor(Server&, std::vector<ApiRoute> table) {
  std::vector<http::Route> rows;
  rows.reserve(table.size());
  for (ApiRoute& r : table) {
    http::Handler h = answeringErrors(std::move(r.guarded.handler), r.pattern);
    rows.push_back(
        http::Route{std::move(r.method), std::move(r.pattern), std::move(h), r.work, r.bodyLimit});
  }
  // The frame's own refusal, not a limiter's: nothing was counted against the caller.
  auto busy = [](http::Request&, http::Response& res, int code) {
    fail(res, code, "The server is busy. Try again in a moment.");
  };
  return std::make_shared<const http::Router>(
      std::move(rows), http::Route{"", "/", answeringErrors(&serveRoot, "/")}, busy);
}

}  // namespace lf
