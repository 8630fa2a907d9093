#pragma once
// Server administration of accounts: the list of every account, creating one, changing its
// administrator flag, second factor, password and sessions, and deleting it. The server always
// keeps a server administrator through flag changes, and nobody deletes their own account.

#include "base/http/message.hpp"
#include "server/http/guards.hpp"

namespace lf {

// An address that can receive mail: an "@", at most 254 bytes, and nothing that would break a
// mail header or command line.
bool validEmail(std::string_view email);

void adminUsers(Server& srv, http::Request& req, http::Response& res, const principal& p);
void adminCreateUser(Server& srv, http::Request& req, http::Response& res, const principal& p);
void adminUpdateUser(Server& srv, http::Request& req, http::Response& res, const principal& p);
void adminDeleteUser(Server& srv, http::Request& req, http::Response& res, const principal& p);

}  // namespace lf
