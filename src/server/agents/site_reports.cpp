#include "server/agents/site_reports.hpp"

#include "server/agents/agent_runtime.hpp"
#include "server/http/reply.hpp"
#include "server/network/netrules.hpp"

namespace lf {

namespace {

// What the site of the path last reported into the table, or an empty list; 404 when the
// organization may not see the site.
template <class T>
void replySiteReport(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx,
                     std::map<std::string, std::vector<T>> AgentRuntime::*table) {
  std::string id(req.param("id"));
  MutexLock lock(srv.mu);
  const model::Site* site = findByID(srv.st.Sites, id);
  if (site == nullptr || !siteUsableBy(srv.st, ctx.Org, *site)) {
    fail(res, 404, "no such site");
    return;
  }
  const auto& reported = (*srv.agentRuntime).*table;
  auto it = reported.find(id);
  writeJSON(res, 200, it == reported.end() ? std::vector<T>() : it->second);
}

}  // namespace

void siteContainers(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  replySiteReport(srv, req, res, ctx, &AgentRuntime::containers);
}

void siteDiscovered(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  replySiteReport(srv, req, res, ctx, &AgentRuntime::discovered);
}

}  // namespace lf
