// Sites: the private networks where a site agent runs next to the services to publish.
// Organization administrators create, rename, tag and delete them and read what each reports
// (containers, discovered services). An edge's built-in local site is managed with its edge.

#include <algorithm>
#include <map>

#include "base/crypto.hpp"
#include "base/ipaddr.hpp"
#include "base/text.hpp"
#include "server/infra.hpp"
#include "server/netrules.hpp"
#include "server/reply.hpp"
#include "server/server.hpp"
#include "server/validate.hpp"

namespace lf {

namespace {

// Handles the requests that create, change, delete and read sites, and decides whether a site is
// visible to an organization and online. Handlers that take a body check it first, then hold mu
// from the lookup to the reply, so the site found can't change in between. Edits look a site up by
// its owner and refuse local ones, while the two reads go through siteVisibleLocked, which also
// admits a local site through its edge. A deletion also clears what other tables and lists hold
// under the site's id.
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
  // The && stops at the first failure, so a body that can't be decoded doesn't get a second reply
  // from the name check.
  return decode(res, req, in) && requireName(res, in.Name);
}

// The site with that id owned by the organization; local sites own none, so never one of them
// unless it carries the organization's id.
model::Site* orgSite(state& st, std::string_view orgID, std::string_view id) {
  // The result points into st.Sites: use it only under mu, and not after the vector gains or loses
  // an element.
  auto it = std::find_if(st.Sites.begin(), st.Sites.end(),
                         [&](const model::Site& s) { return s.ID == id && s.OrgID == orgID; });
  return it == st.Sites.end() ? nullptr : &*it;
}

// What the site last reported into the table, or an empty list.
template <class T>
void replyReported(http::Response& res, const std::map<std::string, std::vector<T>>& table,
                   const std::string& id) {
  auto it = table.find(id);
  writeJSON(res, 200, it == table.end() ? std::vector<T>() : it->second);
}

}  // namespace

// Reduces reported services to bounded, well-formed entries in their reported order. The cap
// counts kept entries, so rejected ones use up no room: with 3 bad entries ahead of 600 good ones,
// the first 500 good ones stay.
std::vector<model::DiscoveredService> cleanDiscovered(
    const std::vector<model::DiscoveredService>& reported) {
  std::vector<model::DiscoveredService> kept;
  for (const model::DiscoveredService& d : reported) {
    if (kept.size() == kMaxDiscovered) {
      break;
    }
    if (!canonicalIP(d.Host) || d.Port < 1 || d.Port > 65535) {
      continue;
    }
    // Proto is fixed rather than taken from the report, and a Source other than "local" becomes
    // "scan", so readers meet just these values.
    kept.push_back({.Host = d.Host,
                    .Port = d.Port,
                    .Proto = "tcp",
                    .Service = cutValidUTF8(d.Service, kMaxService),
                    .Detail = cutValidUTF8(d.Detail, kMaxDetail),
                    .Source = d.Source == "local" ? "local" : "scan"});
  }
  return kept;
}

// Call with mu held. A local site is judged by its edge, not its OrgID: the organization must
// allow local sites and the edge must exist and be allowed for it.
bool Server::siteVisibleLocked(const lf::Org& org, const model::Site& site) {
  if (!site.Local) {
    return site.OrgID == org.ID;
  }
  const model::Edge* edge = findEdgeLocked(site.EdgeID);
  return org.AllowLocal && edge != nullptr && edgeAllowedFor(*edge, org.ID);
}

bool Server::siteOnlineLocked(const model::Site& site) {
  if (!site.Local) {
    return recentlySeen(site.LastSeen);
  }
  // A local site's own LastSeen is not consulted; it is online exactly when its edge is, and
  // offline if that edge is gone.
  const model::Edge* edge = findEdgeLocked(site.EdgeID);
  return edge != nullptr && edgeOnline(*edge);
}

void Server::createSite(http::Request& req, http::Response& res, const orgCtx& ctx) {
  SiteInput in;
  if (!readSiteInput(req, res, in)) {
    return;
  }
  std::lock_guard lock(mu);
  model::Site site;
  site.ID = newID();
  site.OrgID = ctx.Org.ID;
  site.Name = in.Name;
  site.Token = randHex(24);
  site.TunnelIP = allocIPLocked();
  st.Sites.push_back(site);
  bump();
  audit(ctx.Org.ID, ctx.Actor, "site.create", in.Name);
  writeJSON(res, 200, site);
}

void Server::updateSite(http::Request& req, http::Response& res, const orgCtx& ctx) {
  SiteInput in;
  if (!readSiteInput(req, res, in)) {
    return;
  }
  // Checked before the lock and the lookup, so bad tags answer 400 even when the id is unknown.
  auto tags = normalizeTags(in.Tags);
  if (!tags) {
    fail(res, 400, tags.error().message());
    return;
  }
  std::lock_guard lock(mu);
  model::Site* site = orgSite(st, ctx.Org.ID, req.param("id"));
  if (site == nullptr) {
    fail(res, 404, "no such site");
    return;
  }
  if (site->Local) {
    fail(res, 400, "the built-in local site can't be edited");
    return;
  }
  site->Name = in.Name;
  // Replaces the whole list; earlier tags are not merged in.
  site->Tags = std::move(*tags);
  bump();
  audit(ctx.Org.ID, ctx.Actor, "site.update", in.Name);
  writeOK(res);
}

void Server::deleteSite(http::Request& req, http::Response& res, const orgCtx& ctx) {
  std::string id(req.param("id"));
  std::lock_guard lock(mu);
  model::Site* site = orgSite(st, ctx.Org.ID, id);
  if (site == nullptr) {
    fail(res, 404, "no such site");
    return;
  }
  if (site->Local) {
    fail(res, 400, "the built-in local site goes away with its edge");
    return;
  }
  // Copied for the audit line, because the erase below leaves the site pointer unusable.
  std::string name = site->Name;
  std::erase_if(st.Sites, [&](const model::Site& s) { return s.ID == id; });
  containers.erase(id);
  discovered.erase(id);
  // Runs before the relays are erased, since their ids are the keys of both mail tables.
  for (const model::MailEgress& relay : st.MailEgress) {
    if (relay.SiteID == id) {
      mailStatus.erase(relay.ID);
      mailChecks.erase(relay.ID);
    }
  }
  std::erase_if(st.MailEgress, [&](const model::MailEgress& r) { return r.SiteID == id; });
  // A mapping with targets on two sites keeps the other one and stays; one whose last target was
  // here is dropped. Mappings that already had no targets, such as redirects, remove nothing and
  // skip the drop.
  for (model::Mapping& m : st.Mappings) {
    size_t removed =
        std::erase_if(m.Targets, [&](const model::Target& t) { return t.SiteID == id; });
    if (removed > 0 && m.Targets.empty()) {
      dropMappingLocked(m.ID);
    }
  }
  // Redirects are spared because they may have no targets.
  std::erase_if(st.Mappings,
                [](const model::Mapping& m) { return m.Targets.empty() && !m.IsRedirect(); });
  bump();
  audit(ctx.Org.ID, ctx.Actor, "site.delete", name);
  writeOK(res);
}

void Server::siteContainers(http::Request& req, http::Response& res, const orgCtx& ctx) {
  std::string id(req.param("id"));
  std::lock_guard lock(mu);
  const model::Site* site = findByID(st.Sites, id);
  // A missing site and one the organization may not see get the same 404, so the answer doesn't
  // reveal that the id exists.
  if (site == nullptr || !siteVisibleLocked(ctx.Org, *site)) {
    fail(res, 404, "no such site");
    return;
  }
  replyReported(res, containers, id);
}

void Server::siteDiscovered(http::Request& req, http::Response& res, const orgCtx& ctx) {
  std::string id(req.param("id"));
  std::lock_guard lock(mu);
  // Searches all sites instead of using orgSite, which would miss a local site that doesn't carry
  // the organization's id.
  const model::Site* site = findByID(st.Sites, id);
  if (site == nullptr || !siteVisibleLocked(ctx.Org, *site)) {
    fail(res, 404, "no such site");
    return;
  }
  replyReported(res, discovered, id);
}

}  // namespace lf
