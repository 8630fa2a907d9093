#pragma once
// The server-wide settings through the API: read with the secret fields masked, and replaced
// after their checks. Edges see the dashboard address and the certificate settings, so only a
// change of those is announced to agents.

#include "base/http/message.hpp"
#include "server/http/guards.hpp"

namespace lf {

void getSettings(Server& srv, http::Request& req, http::Response& res, const principal& p);
void putSettings(Server& srv, http::Request& req, http::Response& res, const principal& p);

}  // namespace lf
