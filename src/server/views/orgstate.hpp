#pragma once
// The organization state view: one consistent snapshot of what an organization's screens show
// (its edges, sites and their online state, domains, mappings with their last status and
// traffic totals, roles, mail relays and two server settings), for any member. Site tokens
// appear only for administrators and never for local sites.

#include "base/http/message.hpp"
#include "server/http/guards.hpp"

namespace lf {

// GET /api/orgs/{org}/state
void getOrgState(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);

}  // namespace lf
