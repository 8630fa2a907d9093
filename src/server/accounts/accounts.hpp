#pragma once
// People's accounts and dashboard sessions: first-run setup, password sign-in, sign-out, the
// caller's own account, password change and the session list.

#include <string>
#include <string_view>

#include "base/http/message.hpp"
#include "server/http/guards.hpp"

namespace lf {

// bcrypt hash (cost 10) of a password of at least 8 bytes.
Result<std::string> hashPassword(std::string_view password);

// Creates a server administrator with a first organization; runs bcrypt, so mu is not held.
Status createFirstAdmin(Server& srv, std::string_view email, std::string_view name,
                        std::string_view password, std::string_view orgName) EXCLUDES(srv.mu);
// The first administrator from the start-up options, when both are set and nobody exists.
Status createFirstAdminFromOptions(Server& srv) EXCLUDES(srv.mu);
// Whether cookies set for this request carry Secure: over TLS, or when the dashboard address
// is an https one.
bool secureCookiesLocked(Server& srv, const http::Request& req) REQUIRES(srv.mu);
// A second-step ticket for the user, who has just given the right password (or signed in
// through a provider) and has the second factor on.
std::string issueTicket(Server& srv, const std::string& userID) EXCLUDES(srv.mu);
// Notes when each stored session ends; run once the state is loaded.
void indexSessionsLocked(Server& srv) REQUIRES(srv.mu);
// Creates a session for the user and sets its cookie on the response; an error and no cookie
// when it could not be saved.
Status startSession(Server& srv, http::Request& req, http::Response& res, const std::string& userID)
    EXCLUDES(srv.mu);

void getPublic(Server& srv, http::Request& req, http::Response& res);
void postSetup(Server& srv, http::Request& req, http::Response& res);
void postLogin(Server& srv, http::Request& req, http::Response& res);
void postLogout(Server& srv, http::Request& req, http::Response& res, const principal& p);
void getMe(Server& srv, http::Request& req, http::Response& res, const principal& p);
void putMe(Server& srv, http::Request& req, http::Response& res, const principal& p);
void postPassword(Server& srv, http::Request& req, http::Response& res, const principal& p);
void getSessions(Server& srv, http::Request& req, http::Response& res, const principal& p);
void deleteSession(Server& srv, http::Request& req, http::Response& res, const principal& p);
void revokeOtherSessions(Server& srv, http::Request& req, http::Response& res, const principal& p);

}  // namespace lf
