#pragma once
// Share links: organization administrators make links that let their holder past the sign-in
// of one protected web mapping, optionally until a time or for a number of uses, list them and
// delete them. Only a hash of each link's token is kept; the token is shown once, inside the
// link. The sign-in page redeems links (resauth.cpp). Handlers run under mu.

#include "base/http/message.hpp"
#include "server/http/guards.hpp"

namespace lf {

void listShares(Server& srv, http::Request& req, http::Response& res, const orgCtx& c);
void createShare(Server& srv, http::Request& req, http::Response& res, const orgCtx& c);
void deleteShare(Server& srv, http::Request& req, http::Response& res, const orgCtx& c);

}  // namespace lf
