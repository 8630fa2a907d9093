#pragma once
// Mail egress relays: an organization's outgoing mail is taken by an SMTP relay on one of its
// sites and sent out from an edge's public address. Organization administrators save and
// delete them; validation is a pure function of the relay and the state (callers hold mu).

#include <string_view>

#include "base/error.hpp"
#include "base/http/message.hpp"
#include "server/http/guards.hpp"

namespace lf {

// host:port whose host is "localhost" (any case) or an address in 127.0.0.0/8 or ::1.
bool isLoopbackListen(std::string_view listen);

// Normalises the relay in place and checks it for the organization; the first problem is
// returned with a message for people. `editing` is the id of the relay being replaced (empty
// for a new one), which does not collide with itself.
Status validateMailEgress(const lf::Org& org, model::MailEgress& relay, const state& st,
                          std::string_view editing);

void createMailEgress(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);
void updateMailEgress(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);
void deleteMailEgress(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);

}  // namespace lf
