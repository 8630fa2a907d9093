#pragma once
// Who is calling and what they may reach: the caller from session cookie or API key, the
// guards that wrap handlers, and the organization context handed to organization routes.
// Guards take mu only briefly and never hold it while the handler runs.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/router.hpp"
#include "server/core/server.hpp"

namespace lf {

inline constexpr std::string_view kSessionCookie = "lf_session";
// The random bytes of a session token; the cookie carries them in lowercase hexadecimal.
inline constexpr size_t kSessionTokenBytes = 24;
// Every API key token begins with this marker, then the key id, "_" and the secret.
inline constexpr std::string_view kAPIKeyMarker = "lfk_";

// The identified caller of one request: a user (copy) or an API key (copy).
struct principal {
  lf::User User;
  std::optional<APIKey> Key;
  bool serverKey() const { return Key && Key->OrgID.empty(); }
};

// The organization context handed to every organization route.
struct orgCtx {
  lf::Org Org;
  bool Admin = false;
  lf::User User;
  std::optional<APIKey> Key;
  std::string Actor;  // written into audit entries
};

// Who may reach a route; the guard runs before the handler.
enum class Guard {
  Public,           // no guard; the handler may verify something itself
  Principal,        // the handler resolves the caller and filters by it
  User,             // a signed-in user by session cookie
  ServerAdmin,      // a signed-in server administrator or a server-wide API key
  ServerAdminUser,  // a signed-in user who is server administrator
  Member,           // any caller allowed into the organization of the path
  OrgAdmin,         // a caller who may administer that organization
  Agent,            // the agent token, verified by the handler
  Visitor,          // the visitor sign-in wrapper
};

struct Guarded {
  Guard guard;
  http::Handler handler;
};

using PrincipalHandler = std::function<void(http::Request&, http::Response&, const principal&)>;
using OrgHandler = std::function<void(http::Request&, http::Response&, const orgCtx&)>;

// The caller of the request, or none.
std::optional<principal> principalFrom(Server& srv, const http::Request& req) EXCLUDES(srv.mu);
// The caller, or none after answering 401 "Sign in to continue.".
std::optional<principal> signedInCaller(Server& srv, const http::Request& req, http::Response& res)
    EXCLUDES(srv.mu);

// For every handler that changes an organization's records, under mu before the change: the
// organization of the context still exists and its caller (the same user or key, read again)
// still holds the right the guard granted, since either may have gone while the request was
// on its way from the guard (hashing a password, say). The live organization; else nullptr,
// after answering as the guard would: 404 "no such organization" or 403 "organization
// administrators only".
Org* orgStillAllowedLocked(Server& srv, const orgCtx& ctx, http::Response& res) REQUIRES(srv.mu);

Guarded asPublic(http::Handler h);
Guarded asAgent(http::Handler h);
Guarded asPrincipal(http::Handler h);
Guarded asUser(Server& srv, PrincipalHandler h);
Guarded asServerAdmin(Server& srv, PrincipalHandler h);
Guarded asServerAdminUser(Server& srv, PrincipalHandler h);
Guarded asMember(Server& srv, OrgHandler h);
Guarded asOrgAdmin(Server& srv, OrgHandler h);

}  // namespace lf
