#pragma once
// Invitations: an organization administrator invites an address with a role; the link (and,
// when mail is set up, a mail) carries a token of which only the digest is kept. The person
// opens it and creates an account, or, signed in as the invited address, joins.

#include "base/http/message.hpp"
#include "server/http/guards.hpp"

namespace lf {

// GET /api/orgs/{org}/invites: the pending invitations, without their token digests.
void listInvites(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);
// POST /api/orgs/{org}/invites: answers the link; mails it when mail is set up, waiting for the
// mail, so the route runs as outbound work.
void createInvite(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);
// DELETE /api/orgs/{org}/invites/{id}: ok whether or not there was one.
void deleteInvite(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);
// GET /api/invites/{token}: whom the invitation is for.
void inviteInfo(Server& srv, http::Request& req, http::Response& res);
// POST /api/invites/accept: hashes the password of a new account, so it runs as public hashing.
void acceptInvite(Server& srv, http::Request& req, http::Response& res);

}  // namespace lf
