#pragma once
// API keys: bearer keys for programs, of one organization (administrator there) or of the
// server (server administrator). The full key is shown once at creation; only the digest of
// its secret part is kept. The guards check presented keys.

#include "base/http/message.hpp"
#include "server/http/guards.hpp"

namespace lf {

// GET, POST and DELETE /api/orgs/{org}/apikeys[/{id}]: the organization's own keys.
void listKeys(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);
void createKey(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);
void deleteKey(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);

// GET, POST and DELETE /api/admin/apikeys[/{id}]: server keys, for signed-in administrators only.
void listServerKeys(Server& srv, http::Request& req, http::Response& res, const principal& p);
void createServerKey(Server& srv, http::Request& req, http::Response& res, const principal& p);
void deleteServerKey(Server& srv, http::Request& req, http::Response& res, const principal& p);

}  // namespace lf
