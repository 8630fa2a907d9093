#pragma once
// Mappings (published services): create, change, delete and sign out their visitors.

#include "base/http/message.hpp"
#include "server/http/guards.hpp"

namespace lf {

void createMapping(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);
void updateMapping(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);
void deleteMapping(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);
void revokeMappingVisitors(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);

}  // namespace lf
