#pragma once
// Domains of an organization and their DNS check.

#include <string>
#include <vector>

#include "base/http/message.hpp"
#include "server/http/guards.hpp"

namespace lf {

// The system resolver: every IPv4 and IPv6 address of the name.
Result<std::vector<std::string>> systemResolve(const std::string& name);

void addDomain(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);
void deleteDomain(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);
void checkDomain(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);

}  // namespace lf
