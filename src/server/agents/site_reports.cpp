#include "server/agents/site_reports.hpp"

#include "server/core/agent_presence.hpp"
#include "server/http/reply.hpp"
#include "server/network/netrules.hpp"

namespace lf {

namespace {

// What the site of the path last reported of the kind that `read` takes from the presence, or
// an empty list; 404 when the organization may not see the site.
template <class T>
void replySiteReport(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx,
                     std::vector<T> (AgentPresence::*read)(const std::string&) const) {
  std::string id(req.param("id"));
  MutexLock lock(srv.mu);
  const model::Site* site = findByID(srv.st.Sites, id);
  if (site == nullptr || !siteUsableBy(srv.st, ctx.Org, *site)) {
    fail(res, 404, "no such site");
    return;
  }
  writeJSON(res, 200, ((*srv.presence).*read)(id));
}

}  // namespace

void siteContainers(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  replySiteReport(srv, req, res, ctx, &AgentPresence::containers);
}

void siteDiscovered(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  replySiteReport(srv, req, res, ctx, &AgentPresence::discovered);
}

}  // namespace lf
