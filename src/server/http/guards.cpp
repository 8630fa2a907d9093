// Who is calling, and what they may reach: the caller from session cookie or API key, the
// guards that wrap handlers and the organization context.

#include <algorithm>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "server/core/write_lock.hpp"
#include "server/http/guards.hpp"
#include "server/http/reply.hpp"

namespace lf {

namespace {

constexpr std::string_view kSignIn = "Sign in to continue.";
constexpr std::string_view kServerAdminsOnly = "server administrators only";
constexpr std::string_view kNoSuchOrg = "no such organization";
constexpr std::string_view kOrgAdminsOnly = "organization administrators only";
constexpr std::string_view kCrossOrigin =
    "request from another site refused: use the dashboard at this server's own address";

// The authority of an origin or Host value in lower case, without the scheme's default port.
std::string authorityOf(std::string_view authority, std::string_view scheme) {
  std::string_view port = scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
  if (!port.empty() && authority.ends_with(port)) {
    authority.remove_suffix(port.size());
  }
  return lower(authority);
}

// Whether an Origin value ("scheme://host[:port]") names the host the request was sent to.
// "null" and anything else that is no origin never does.
bool sameOrigin(std::string_view origin, std::string_view host) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos || host.empty()) {
    return false;
  }
  std::string scheme = lower(origin.substr(0, sep));
  std::string_view authority = origin.substr(sep + 3);
  if (authority.empty() || authority.find('/') != std::string_view::npos) {
    return false;
  }
  return authorityOf(authority, scheme) == authorityOf(host, scheme);
}

// A change that a browser sent on behalf of another page than ours. The session cookie rides
// along on it (sibling host names are one site for SameSite=Lax, and published services are
// such siblings), so the cookie must not authenticate it. Scripts and agents send neither
// header and are not affected.
bool crossOriginWrite(const http::Request& req) {
  if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") {
    return false;
  }
  if (std::string_view site = req.header("Sec-Fetch-Site"); !site.empty()) {
    return site != "same-origin" && site != "none";
  }
  std::string_view origin = req.header("Origin");
  return !origin.empty() && !sameOrigin(origin, req.header("Host"));
}

// The refusal of a request that identified nobody: a cross-origin change whose cookie was
// ignored is told so, everybody else is asked to sign in.
void refuseUnidentified(const http::Request& req, http::Response& res) {
  if (req.cookie(kSessionCookie) && crossOriginWrite(req)) {
    fail(res, 403, kCrossOrigin);
    return;
  }
  fail(res, 401, kSignIn);
}

std::string keyActor(const APIKey& key) { return "apikey:" + key.Name; }

// The context of the caller in the organization, or none when it does not exist or the caller
// may not see it (the two are not told apart).
std::optional<orgCtx> orgContextLocked(Server& srv, const principal& p, std::string_view orgID)
    REQUIRES(srv.mu) {
  Org* org = findByID(srv.st.Orgs, orgID);
  if (org == nullptr) {
    return std::nullopt;
  }
  orgCtx ctx{*org, false, p.User, p.Key, p.User.Email};
  if (p.Key) {
    if (!p.Key->OrgID.empty() && p.Key->OrgID != org->ID) {
      return std::nullopt;
    }
    ctx.Admin = true;
    ctx.Actor = keyActor(*p.Key);
    return ctx;
  }
  if (p.User.ServerAdmin) {
    ctx.Admin = true;
    return ctx;
  }
  Member* m = findMember(srv.st, p.User.ID, org->ID);
  if (m == nullptr) {
    return std::nullopt;
  }
  Role* role = findByID(srv.st.Roles, m->RoleID);
  ctx.Admin = role != nullptr && role->Admin;
  return ctx;
}

// The caller of the context as the state knows it now, or none when its user or key is gone.
std::optional<principal> liveCallerLocked(Server& srv, const orgCtx& ctx) REQUIRES(srv.mu) {
  if (ctx.Key) {
    const APIKey* key = findByID(srv.st.APIKeys, ctx.Key->ID);
    if (key == nullptr) {
      return std::nullopt;
    }
    return principal{ctx.User, *key};
  }
  const User* user = findByID(srv.st.Users, ctx.User.ID);
  if (user == nullptr) {
    return std::nullopt;
  }
  return principal{*user, std::nullopt};
}

void withOrg(Server& srv, http::Request& req, http::Response& res, bool needAdmin,
             const OrgHandler& h) {
  auto p = signedInCaller(srv, req, res);
  if (!p) {
    return;
  }
  std::string orgID(req.param("org"));
  if (orgID == "-" && p->Key) {
    orgID = p->Key->OrgID;
  }
  std::optional<orgCtx> ctx;
  {
    MutexLock lock(srv.mu);
    ctx = orgContextLocked(srv, *p, orgID);
  }
  if (!ctx) {
    fail(res, 404, kNoSuchOrg);
    return;
  }
  if (needAdmin && !ctx->Admin) {
    fail(res, 403, kOrgAdminsOnly);
    return;
  }
  if (srv.opts.AfterOrgGuard) {
    srv.opts.AfterOrgGuard(req);
  }
  h(req, res, *ctx);
}

}  // namespace

Org* orgStillAllowedLocked(Server& srv, const orgCtx& ctx, http::Response& res) {
  auto caller = liveCallerLocked(srv, ctx);
  std::optional<orgCtx> now;
  if (caller) {
    now = orgContextLocked(srv, *caller, ctx.Org.ID);
  }
  if (!now) {
    fail(res, 404, kNoSuchOrg);
    return nullptr;
  }
  if (ctx.Admin && !now->Admin) {
    fail(res, 403, kOrgAdminsOnly);
    return nullptr;
  }
  return findByID(srv.st.Orgs, ctx.Org.ID);
}

namespace {

std::optional<principal> callerOf(Server& srv, const http::Request& req,
                                  const std::optional<std::string>& cookie) EXCLUDES(srv.mu) {
  MutexLock lock(srv.mu);
  if (cookie) {
    auto it = srv.st.Sessions.find(sha256Hex(*cookie));
    if (it != srv.st.Sessions.end() && Time::now().before(it->second.Expires)) {
      for (const User& u : srv.st.Users) {
        if (u.ID == it->second.UserID) {
          return principal{u, std::nullopt};
        }
      }
    }
  }
  std::string token = bearer(req);
  if (!token.starts_with(kAPIKeyMarker)) {
    return std::nullopt;
  }
  std::string_view rest = std::string_view(token).substr(kAPIKeyMarker.size());
  // Marker, id and secret: everything after the id's "_" is the secret.
  size_t sep = rest.find('_');
  if (sep == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view id = rest.substr(0, sep);
  std::string digest = sha256Hex(rest.substr(sep + 1));
  for (APIKey& k : srv.st.APIKeys) {
    if (k.ID == id && constantTimeEquals(k.Hash, digest)) {
      k.LastUsed = Time::now();
      srv.touched.add(k);  // saved by the next save of any kind
      principal p{{}, k};
      if (k.OrgID.empty()) {
        p.User.Email = keyActor(k);
        p.User.ServerAdmin = true;
      }
      return p;
    }
  }
  return std::nullopt;
}

// A session cookie of the form the server hands out (hexadecimal), before any lookup.
bool looksLikeSession(const std::string& cookie) {
  return cookie.size() == 2 * kSessionTokenBytes &&
         std::all_of(cookie.begin(), cookie.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::optional<principal> principalFrom(Server& srv, const http::Request& req) {
  std::optional<std::string> cookie = req.cookie(kSessionCookie);
  if (cookie && crossOriginWrite(req)) {  // another page's change: its cookie counts for nothing
    cookie.reset();
  }
  if (auto p = callerOf(srv, req, cookie)) {
    return p;
  }
  // A session another replica made moments ago may not have reached this one yet: bring in what
  // the others committed and look again (also when the follower brought it in meanwhile). One
  // read of the head row per unknown cookie; the catch-up only when something is there to bring.
  if (!cookie || !looksLikeSession(*cookie) || !srv.config().shared()) {
    return std::nullopt;
  }
  if (srv.config().othersWrote()) {
    WriteLock caughtUp(srv);
  }
  return callerOf(srv, req, cookie);
}

std::optional<principal> signedInCaller(Server& srv, const http::Request& req,
                                        http::Response& res) {
  auto p = principalFrom(srv, req);
  if (!p) {
    refuseUnidentified(req, res);
  }
  return p;
}

Guarded asPublic(http::Handler h) { return {Guard::Public, std::move(h)}; }
Guarded asAgent(http::Handler h) { return {Guard::Agent, std::move(h)}; }
Guarded asPrincipal(http::Handler h) { return {Guard::Principal, std::move(h)}; }

Guarded asUser(Server& srv, PrincipalHandler h) {
  return {Guard::User, [&srv, h = std::move(h)](http::Request& req, http::Response& res) {
            auto p = principalFrom(srv, req);
            if (!p) {
              refuseUnidentified(req, res);
              return;
            }
            if (p->User.ID.empty()) {
              fail(res, 401, kSignIn);
              return;
            }
            h(req, res, *p);
          }};
}

Guarded asServerAdmin(Server& srv, PrincipalHandler h) {
  return {Guard::ServerAdmin, [&srv, h = std::move(h)](http::Request& req, http::Response& res) {
            auto p = principalFrom(srv, req);
            if (!p) {
              refuseUnidentified(req, res);
              return;
            }
            if (p->User.ID.empty() && !p->serverKey()) {
              fail(res, 401, kSignIn);
              return;
            }
            if (!p->User.ServerAdmin) {
              fail(res, 403, kServerAdminsOnly);
              return;
            }
            h(req, res, *p);
          }};
}

// The user guard first, so that API keys are refused, then the administrator check.
Guarded asServerAdminUser(Server& srv, PrincipalHandler h) {
  Guarded signedIn =
      asUser(srv, [h = std::move(h)](http::Request& req, http::Response& res, const principal& p) {
        if (!p.User.ServerAdmin) {
          fail(res, 403, kServerAdminsOnly);
          return;
        }
        h(req, res, p);
      });
  return {Guard::ServerAdminUser, std::move(signedIn.handler)};
}

Guarded asMember(Server& srv, OrgHandler h) {
  return {Guard::Member, [&srv, h = std::move(h)](http::Request& req, http::Response& res) {
            withOrg(srv, req, res, false, h);
          }};
}

Guarded asOrgAdmin(Server& srv, OrgHandler h) {
  return {Guard::OrgAdmin, [&srv, h = std::move(h)](http::Request& req, http::Response& res) {
            withOrg(srv, req, res, true, h);
          }};
}

}  // namespace lf
