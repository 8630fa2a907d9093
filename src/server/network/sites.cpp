// Sites: the private networks where a site agent runs next to the services to publish.
// Organization administrators create, rename, tag and delete them and read what each reports
// (containers, discovered services). An edge's built-in local site is managed with its edge.

#include <algorithm>
#include <map>

#include "base/crypto.hpp"
#include "base/ipaddr.hpp"
#include "base/text.hpp"
#include "server/http/reply.hpp"
#include "server/network/edges.hpp"
#include "server/network/infra.hpp"
#include "server/network/netrules.hpp"
#include "server/network/sites.hpp"

#include "server/core/agent_presence.hpp"
#include "server/core/cascade.hpp"
#include "server/core/write_lock.hpp"
#include "server/network/tunnelip.hpp"
#include "server/network/validate.hpp"

namespace lf {

namespace {

constexpr size_t kMaxDiscovered = 500;
constexpr size_t kMaxService = 20;
constexpr size_t kMaxDetail = 160;

struct SiteInput {
  std::string Name;
  std::vector<std::string> Tags;
};
constexpr auto fieldsOf(const SiteInput*) {
  return std::tuple{json::field("name", &SiteInput::Name), json::field("tags", &SiteInput::Tags)};
}

// Reads the body and checks its name; false when the reply is already written.
bool readSiteInput(http::Request& req, http::Response& res, SiteInput& in) {
  // The name is checked only after decoding succeeds, so at most one of the two writes a reply.
  return decode(res, req, in) && requireName(res, in.Name);
}

// The site with that id owned by the organization; local sites own none, so never one of them
// unless it carries the organization's id.
model::Site* orgSite(state& st, std::string_view orgID, std::string_view id) {
  // Null covers both an unknown id and a site of another organization, so callers answer the same
  // 404 for each. The pointer leads into st.Sites and holds only until that list changes.
  model::Site* site = findByID(st.Sites, id);
  return site != nullptr && site->OrgID == orgID ? site : nullptr;
}

}  // namespace

std::vector<model::DiscoveredService> cleanDiscovered(
    const std::vector<model::DiscoveredService>& reported) {
  std::vector<model::DiscoveredService> kept;
  for (const model::DiscoveredService& d : reported) {
    // Counts kept entries, not reported ones: of 600 reported with 150 unusable, all are looked at
    // and 450 kept.
    if (kept.size() == kMaxDiscovered) {
      break;
    }
    // canonicalIP serves only as a test here; the host is kept as it was reported.
    if (!canonicalIP(d.Host) || d.Port < 1 || d.Port > 65535) {
      continue;
    }
    // Each field is set by name, so nothing else of the report gets through: Proto is fixed to
    // "tcp", and a Source other than "local" becomes "scan".
    kept.push_back({.Host = d.Host,
                    .Port = d.Port,
                    .Proto = "tcp",
                    .Service = cutValidUTF8(d.Service, kMaxService),
                    .Detail = cutValidUTF8(d.Detail, kMaxDetail),
                    .Source = d.Source == "local" ? "local" : "scan"});
  }
  return kept;
}

bool siteOnlineLocked(Server& srv, const model::Site& site) {
  // A site that is not local goes by its own last contact. A local site shares the state of its
  // edge, and counts as offline when that edge is missing.
  if (!site.Local) {
    return recentlySeen(srv.presence->lastContact(site.ID, site.LastSeen));
  }
  const model::Edge* edge = findByID(srv.st.Edges, site.EdgeID);
  return edge != nullptr && edgeOnlineLocked(srv, *edge);
}

void createSite(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  SiteInput in;
  if (!readSiteInput(req, res, in)) {
    return;
  }
  WriteLock lock(srv);
  if (orgStillAllowedLocked(srv, ctx, res) == nullptr) {
    return;
  }
  model::Site site;
  site.ID = newID();
  site.OrgID = ctx.Org.ID;
  site.Name = in.Name;
  site.Token = randHex(24);
  // The lock must cover this and the push_back, because an address counts as taken only once its
  // holder is in the list. With none free the text is empty and the site is still created;
  // backfillTunnelIPsLocked tries again at the next start.
  site.TunnelIP = allocIPLocked(srv);
  srv.st.Sites.push_back(site);
  srv.touched.add(site);
  // The audit entry and the success reply follow only once storing has worked.
  if (!stored(res, srv.bumpTouched())) {
    return;
  }
  srv.audit(ctx.Org.ID, ctx.Actor, "site.create", in.Name);
  writeJSON(res, 200, site);
}

void updateSite(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  SiteInput in;
  if (!readSiteInput(req, res, in)) {
    return;
  }
  // Needs no state, so bad tags are refused before the lock is taken.
  auto tags = normalizeTags(in.Tags);
  if (!tags) {
    fail(res, 400, tags.error().message());
    return;
  }
  WriteLock lock(srv);
  if (orgStillAllowedLocked(srv, ctx, res) == nullptr) {
    return;
  }
  model::Site* site = orgSite(srv.st, ctx.Org.ID, req.param("id"));
  if (site == nullptr) {
    fail(res, 404, "no such site");
    return;
  }
  if (site->Local) {
    fail(res, 400, "the built-in local site can't be edited");
    return;
  }
  site->Name = in.Name;
  site->Tags = std::move(*tags);
  srv.touched.add(*site);
  if (!stored(res, srv.bumpTouched())) {
    return;
  }
  srv.audit(ctx.Org.ID, ctx.Actor, "site.update", in.Name);
  writeOK(res);
}

void deleteSite(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  std::string id(req.param("id"));
  WriteLock lock(srv);
  if (orgStillAllowedLocked(srv, ctx, res) == nullptr) {
    return;
  }
  model::Site* site = orgSite(srv.st, ctx.Org.ID, id);
  if (site == nullptr) {
    fail(res, 404, "no such site");
    return;
  }
  if (site->Local) {
    fail(res, 400, "the built-in local site goes away with its edge");
    return;
  }
  // Copied first, since the deletion below ends the record that site points to.
  std::string name = site->Name;
  deleteSiteLocked(srv, id);
  if (!stored(res, srv.bumpTouched())) {
    return;
  }
  srv.audit(ctx.Org.ID, ctx.Actor, "site.delete", name);
  writeOK(res);
}

}  // namespace lf
