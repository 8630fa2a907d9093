#pragma once
// Sites: the private networks where a site agent runs next to the services to publish.

#include "base/http/message.hpp"
#include "server/http/guards.hpp"

namespace lf {

bool siteOnlineLocked(Server& srv, const model::Site& site) REQUIRES(srv.mu);

void createSite(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);
void updateSite(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);
void deleteSite(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);

}  // namespace lf
