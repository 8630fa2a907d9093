#pragma once
// What a site agent last reported about its network (containers, discovered services), shown
// to the organizations that may use the site.

#include "base/http/message.hpp"
#include "server/http/guards.hpp"

namespace lf {

void siteContainers(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);
void siteDiscovered(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);

}  // namespace lf
