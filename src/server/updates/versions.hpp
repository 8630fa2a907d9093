#pragma once
// The newest released version of each of the three programs, looked up on the release server
// at most every 10 minutes and cached in the version cache under its mutex.

#include "base/http/message.hpp"
#include "server/http/guards.hpp"

namespace lf {

void getVersions(Server& srv, http::Request& req, http::Response& res, const principal& p);

}  // namespace lf
