#include "server/agents/agent_update.hpp"

#include "base/crypto.hpp"
#include "base/format.hpp"
#include "server/agents/agent_runtime.hpp"
#include "server/core/write_lock.hpp"
#include "server/http/reply.hpp"
#include "server/network/edges.hpp"
#include "server/network/infra.hpp"
#include "server/network/netrules.hpp"
#include "server/network/sites.hpp"

namespace lf {

namespace {

struct AgentUpdateLog {
  bool Running = false;
  std::string Msg;
  std::string Version;
  std::string Stage;
  int64_t Pct = 0;
  std::vector<std::string> Lines;
};

constexpr auto fieldsOf(const AgentUpdateLog*) {
  using json::field;
  return std::tuple{
      field("running", &AgentUpdateLog::Running), field("msg", &AgentUpdateLog::Msg),
      field("version", &AgentUpdateLog::Version), field("stage", &AgentUpdateLog::Stage),
      field("pct", &AgentUpdateLog::Pct),         field("lines", &AgentUpdateLog::Lines)};
}

template <class Agent>
AgentUpdateFields updateFieldsOf(Agent& a) {
  return AgentUpdateFields{a.Version, a.AutoUpdate, a.UpdateID, a.UpdateMsg};
}

template <class Agent>
AgentUpdateLog updateLogOf(Server& srv, const Agent& a) REQUIRES(srv.mu) {
  AgentUpdateLog out{!a.UpdateID.empty(), a.UpdateMsg, a.Version, "", 0, {}};
  if (auto it = srv.agentRuntime->updRuns.find(a.ID); it != srv.agentRuntime->updRuns.end()) {
    out.Stage = it->second.Stage;
    out.Pct = it->second.Pct;
    out.Lines = it->second.Lines;
  }
  return out;
}

// The organization's view of the site of the path, or nullptr after answering 404.
model::Site* visibleSite(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx)
    REQUIRES(srv.mu) {
  model::Site* site = findByID(srv.st.Sites, req.param("id"));
  if (site == nullptr || !siteUsableBy(srv.st, ctx.Org, *site)) {
    fail(res, 404, "no such site");
    return nullptr;
  }
  return site;
}

// Hands out the request; false after answering the refusal or a failed save.
template <class Agent>
bool requestAndAnnounce(Server& srv, http::Response& res, Agent& agent, bool online,
                        std::string_view word) REQUIRES(srv.mu) {
  if (auto asked = requestUpdate(updateFieldsOf(agent), online, word); !asked) {
    fail(res, 400, asked.error().message());
    return false;
  }
  srv.touched.add(agent);
  srv.agentRuntime->updRuns.erase(agent.ID);
  // The agent's waiting configuration request returns with the new id.
  return stored(res, srv.bumpTouched());
}

}  // namespace

Status requestUpdate(AgentUpdateFields agent, bool online, std::string_view word) {
  if (!online) {
    return fail("it is offline right now");
  }
  if (!agent.AutoUpdate) {
    return fail(
        format("it isn't running with auto-update on, so it won't install updates from here (set "
               "%s_AUTO_UPDATE=1 and restart it)",
               word));
  }
  agent.UpdateID = randHex(8);
  agent.UpdateMsg.clear();
  return {};
}

void postEdgeUpdate(Server& srv, http::Request& req, http::Response& res, const principal& p) {
  WriteLock lock(srv);
  model::Edge* edge = findByID(srv.st.Edges, req.param("id"));
  if (edge == nullptr) {
    fail(res, 404, "no such edge");
    return;
  }
  std::string name = edge->Name;
  if (!requestAndAnnounce(srv, res, *edge, edgeOnlineLocked(srv, *edge), "STROVANE")) {
    return;
  }
  srv.audit("", p.User.Email, "edge.update", name);
  writeOK(res);
}

void getEdgeUpdateLog(Server& srv, http::Request& req, http::Response& res, const principal&) {
  MutexLock lock(srv.mu);
  const model::Edge* edge = findByID(srv.st.Edges, req.param("id"));
  if (edge == nullptr) {
    fail(res, 404, "no such edge");
    return;
  }
  writeJSON(res, 200, updateLogOf(srv, *edge));
}

void postSiteUpdate(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  WriteLock lock(srv);
  if (orgStillAllowedLocked(srv, ctx, res) == nullptr) {
    return;
  }
  model::Site* site = visibleSite(srv, req, res, ctx);
  if (site == nullptr) {
    return;
  }
  if (site->Local) {
    fail(res, 400, "this site is the edge's own machine; update the edge instead");
    return;
  }
  std::string name = site->Name;
  if (!requestAndAnnounce(srv, res, *site, siteOnlineLocked(srv, *site), "PELLIX")) {
    return;
  }
  srv.audit(ctx.Org.ID, ctx.Actor, "site.update", name);
  writeOK(res);
}

void getSiteUpdateLog(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  MutexLock lock(srv.mu);
  const model::Site* site = visibleSite(srv, req, res, ctx);
  if (site == nullptr) {
    return;
  }
  writeJSON(res, 200, updateLogOf(srv, *site));
}

}  // namespace lf
