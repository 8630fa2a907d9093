#pragma once
// Asking an edge or a site agent to update itself, and its update log. The agent is never sent
// an executable: it finds a new update request id in its next document and updates with its
// own updater; its reports carry the progress (updates_hooks.hpp).

#include <string_view>

#include "base/error.hpp"
#include "base/http/message.hpp"
#include "server/agents/updates_hooks.hpp"
#include "server/http/guards.hpp"

namespace lf {

// Gives the agent a new update request id and clears its last outcome, unless it is offline or
// runs without auto-update ("word" names its setting: STROVANE or PELLIX).
Status requestUpdate(AgentUpdateFields agent, bool online, std::string_view word);

void postEdgeUpdate(Server& srv, http::Request& req, http::Response& res, const principal& p);
void getEdgeUpdateLog(Server& srv, http::Request& req, http::Response& res, const principal& p);
void postSiteUpdate(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);
void getSiteUpdateLog(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);

}  // namespace lf
