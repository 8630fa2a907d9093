#pragma once
// Second factor for password sign-in: authenticator codes (TOTP) with eight single-use backup
// codes; turning it on and off from the account routes, and the sign-in step that exchanges
// the ticket of the password step for a session.

#include "base/http/message.hpp"
#include "server/http/guards.hpp"

namespace lf {

// POST /api/me/2fa/setup: a new secret (the factor stays off) and its provisioning URI.
void postTOTPSetup(Server& srv, http::Request& req, http::Response& res, const principal& p);
// POST /api/me/2fa/enable: turns the factor on with a valid code; answers the backup codes once.
void postTOTPEnable(Server& srv, http::Request& req, http::Response& res, const principal& p);
// POST /api/me/2fa/disable: with the password (when there is one) and a valid code. Compares
// a bcrypt hash, so it runs as hashing work.
void postTOTPDisable(Server& srv, http::Request& req, http::Response& res, const principal& p);
// POST /api/login/totp: the ticket and a code or backup code for a session.
void postLoginTOTP(Server& srv, http::Request& req, http::Response& res);

}  // namespace lf
