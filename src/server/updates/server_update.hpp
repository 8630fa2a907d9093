#pragma once
// The server's own updates: the release coordinates of the three programs, the periodic check
// started with auto-update, and the administration routes that check for a newer release,
// start an update and show its progress. Nothing reaches a release server unless one is
// configured (UpdateServer).

#include <string>

#include "base/http/message.hpp"
#include "lib/selfupdate/selfupdate.hpp"
#include "server/http/guards.hpp"

namespace lf {

// Where the releases of `app` are and which version runs; everything else is left to the
// updater's defaults.
selfupdate::Config updateConfig(const Server& srv, const std::string& app,
                                const std::string& current);
// Answers 400 and gives false when no release server is configured.
bool requireReleaseServer(const Server& srv, http::Response& res);

void getUpdateCheck(Server& srv, http::Request& req, http::Response& res, const principal& p);
void postUpdateApply(Server& srv, http::Request& req, http::Response& res, const principal& p);
void getUpdateStatus(Server& srv, http::Request& req, http::Response& res, const principal& p);

}  // namespace lf
