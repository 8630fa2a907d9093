#pragma once
// Server administration of accounts: the list of every account, creating one, changing its
// administrator flag, second factor, password and sessions, and deleting it. The server always
// keeps a server administrator through flag changes, and nobody deletes their own account.

#include "base/http/message.hpp"
#include "server/guards.hpp"

namespace lf {

void adminUsers(Server& srv, http::Request& req, http::Response& res, const principal& p);
void adminCreateUser(Server& srv, http::Request& req, http::Response& res, const principal& p);
void adminUpdateUser(Server& srv, http::Request& req, http::Response& res, const principal& p);
void adminDeleteUser(Server& srv, http::Request& req, http::Response& res, const principal& p);

}  // namespace lf
