// Who is calling, and what they may reach: the caller from session cookie or API key, the
// guards that wrap handlers, the organization context, and the rate limiter.

#include <algorithm>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "server/reply.hpp"
#include "server/server.hpp"

namespace lf {

namespace {

constexpr std::string_view kSignIn = "Sign in to continue.";
constexpr std::string_view kServerAdminsOnly = "server administrators only";
constexpr std::string_view kNoSuchOrg = "no such organization";
constexpr std::string_view kOrgAdminsOnly = "organization administrators only";

std::string keyActor(const APIKey& key) { return "apikey:" + key.Name; }

}  // namespace

// Takes mu itself, so call it without mu held; the result holds copies and stays usable after the
// lock is gone. A cookie with no live session, or whose user no longer exists, does not end the
// search: the bearer token is tried next.
std::optional<principal> Server::principalFrom(const http::Request& req) {
  std::lock_guard lock(mu);
  if (auto token = req.cookie(kSessionCookie)) {
    // Sessions are keyed by the digest of the token, so the cookie value is hashed before the
    // lookup.
    auto it = st.Sessions.find(sha256Hex(*token));
    if (it != st.Sessions.end() && Time::now().before(it->second.Expires)) {
      for (const User& u : st.Users) {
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
  // With the marker removed, "k1_ab_cd" gives the id "k1" and the secret "ab_cd".
  std::string_view id = rest.substr(0, sep);
  std::string digest = sha256Hex(rest.substr(sep + 1));
  for (APIKey& k : st.APIKeys) {
    // The stored hash covers the secret alone, not the marker or id. Comparing in constant time
    // keeps the response time from telling how much of the digest matched.
    if (k.ID == id && constantTimeEquals(k.Hash, digest)) {
      k.LastUsed = Time::now();
      principal p{{}, k};
      // A key without an organization is server-wide and acts as an administrator. Its User.ID
      // stays empty, which is how the guards below tell a key from a signed-in user.
      if (k.OrgID.empty()) {
        p.User.Email = keyActor(k);
        p.User.ServerAdmin = true;
      }
      return p;
    }
  }
  return std::nullopt;
}

// These three add no check: the handler passes through unchanged and only the tag differs.
Guarded Server::asPublic(http::Handler h) { return {Guard::Public, std::move(h)}; }
Guarded Server::asAgent(http::Handler h) { return {Guard::Agent, std::move(h)}; }
Guarded Server::asPrincipal(http::Handler h) { return {Guard::Principal, std::move(h)}; }

Guarded Server::asUser(PrincipalHandler h) {
  // The closure keeps a bare pointer to the server, which must outlive every route built from it.
  return {Guard::User, [this, h = std::move(h)](http::Request& req, http::Response& res) {
            auto p = principalFrom(req);
            if (!p || p->User.ID.empty()) {
              fail(res, 401, kSignIn);
              return;
            }
            h(req, res, *p);
          }};
}

Guarded Server::asServerAdmin(PrincipalHandler h) {
  return {Guard::ServerAdmin, [this, h = std::move(h)](http::Request& req, http::Response& res) {
            auto p = principalFrom(req);
            // A key bound to one organization ends here with 401; the 403 below is for signed-in
            // users who are not administrators.
            if (!p || (p->User.ID.empty() && !p->serverKey())) {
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
Guarded Server::asServerAdminUser(PrincipalHandler h) {
  Guarded signedIn =
      asUser([h = std::move(h)](http::Request& req, http::Response& res, const principal& p) {
        if (!p.User.ServerAdmin) {
          fail(res, 403, kServerAdminsOnly);
          return;
        }
        h(req, res, p);
      });
  // Only the inner handler is kept, so the route carries the stricter tag instead of User.
  return {Guard::ServerAdminUser, std::move(signedIn.handler)};
}

Guarded Server::asMember(OrgHandler h) {
  return {Guard::Member, [this, h = std::move(h)](http::Request& req, http::Response& res) {
            withOrg(req, res, false, h);
          }};
}

Guarded Server::asOrgAdmin(OrgHandler h) {
  return {Guard::OrgAdmin, [this, h = std::move(h)](http::Request& req, http::Response& res) {
            withOrg(req, res, true, h);
          }};
}

// Refuses in a fixed order: 401 without a caller, 404 without a visible organization, 403 without
// the needed right. mu is released before the handler runs, so the context is a snapshot and the
// state may have changed by the time the handler locks mu.
void Server::withOrg(http::Request& req, http::Response& res, bool needAdmin, const OrgHandler& h) {
  auto p = principalFrom(req);
  if (!p) {
    fail(res, 401, kSignIn);
    return;
  }
  std::string orgID(req.param("org"));
  // Lets a key name its own organization as "-". For a user the "-" is looked up as it stands.
  if (orgID == "-" && p->Key) {
    orgID = p->Key->OrgID;
  }
  std::optional<orgCtx> ctx;
  {
    std::lock_guard lock(mu);
    ctx = orgContextLocked(*p, orgID);
  }
  if (!ctx) {
    fail(res, 404, kNoSuchOrg);
    return;
  }
  if (needAdmin && !ctx->Admin) {
    fail(res, 403, kOrgAdminsOnly);
    return;
  }
  h(req, res, *ctx);
}

// The context of the caller in the organization, or none when it does not exist or the caller
// may not see it (the two are not told apart).
std::optional<orgCtx> Server::orgContextLocked(const principal& p, std::string_view orgID) {
  Org* org = findOrgLocked(orgID);
  if (org == nullptr) {
    return std::nullopt;
  }
  orgCtx ctx{*org, false, p.User, p.Key, p.User.Email};
  // Keys are settled before the ServerAdmin test, because a server-wide key has that flag too. A
  // key of another organization gets none; one that passes has no role to consult and counts as
  // administrator.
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
  Member* m = memberLocked(p.User.ID, org->ID);
  if (m == nullptr) {
    return std::nullopt;
  }
  // A member whose role no longer exists still gets in, but without administrator rights.
  Role* role = findRoleLocked(m->RoleID);
  ctx.Admin = role != nullptr && role->Admin;
  return ctx;
}

Org* Server::findOrgLocked(std::string_view id) { return findByID(st.Orgs, id); }

Role* Server::findRoleLocked(std::string_view id) { return findByID(st.Roles, id); }

// The argument is trimmed and lowercased, the stored address only lowercased. The pointer leads
// into the state, so use it only while mu is held.
User* Server::userByEmailLocked(std::string_view email) {
  std::string want = lowerTrimmed(email);
  for (User& u : st.Users) {
    if (lower(u.Email) == want) {
      return &u;
    }
  }
  return nullptr;
}

User* Server::findUserLocked(std::string_view id) { return findByID(st.Users, id); }

Member* Server::memberLocked(std::string_view userID, std::string_view orgID) {
  for (Member& m : st.Members) {
    if (m.UserID == userID && m.OrgID == orgID) {
      return &m;
    }
  }
  return nullptr;
}

// Sliding window per key, taking mu itself. With limit 3 and a 10 s window, calls at 0, 1 and 2 s
// pass, one at 5 s is refused, and one at 10 s passes because the first has just expired.
bool Server::allow(const std::string& key, size_t limit, std::chrono::milliseconds window) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu);
  auto& times = limits[key];
  while (!times.empty() && now - times.front() >= window) {
    times.pop_front();
  }
  // A refused call is not recorded, so repeated attempts do not prolong the refusal.
  if (times.size() >= limit) {
    return false;
  }
  times.push_back(now);
  return true;
}

// Drops keys whose newest call, at the back, is old enough. olderThan must not be shorter than a
// window in use, or calls that still count would be forgotten.
void Server::pruneLimitsLocked(std::chrono::milliseconds olderThan) {
  auto now = std::chrono::steady_clock::now();
  std::erase_if(limits, [&](const auto& kv) {
    return kv.second.empty() || now - kv.second.back() >= olderThan;
  });
}

}  // namespace lf
