#pragma once
// Organizations with their roles and members.

#include <string_view>
#include <utility>

#include "base/http/message.hpp"
#include "server/http/guards.hpp"

namespace lf {

// Adds an organization with its two built-in roles; returns it and its "Admin" role.
std::pair<Org, Role> newOrgLocked(Server& srv, std::string_view name, bool allowLocal)
    REQUIRES(srv.mu);
// Memberships of the organization, other than leaveOut's, whose role is an admin role.
int64_t adminCountLocked(Server& srv, std::string_view orgID, std::string_view leaveOut)
    REQUIRES(srv.mu);
// Signs out every visitor of the organization's protected mappings.
void revokeOrgVisitorsLocked(Server& srv, std::string_view orgID) REQUIRES(srv.mu);

void listOrgs(Server& srv, http::Request& req, http::Response& res);
void createOrg(Server& srv, http::Request& req, http::Response& res, const principal& p);
void updateOrg(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);
void deleteOrg(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);
void listRoles(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);
void saveRole(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);
void deleteRole(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);
void listMembers(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);
void setMemberRole(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);
void removeMember(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);

}  // namespace lf
