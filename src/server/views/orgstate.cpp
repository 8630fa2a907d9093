/*
 * Builds the single JSON document that describes an organization, picking its edges, sites,
 * domains, mappings and roles out of the server-wide lists. getOrgState holds srv.mu while
 * orgStateLocked and its helpers copy what they need into an OrgState, and encodes it once the
 * lock is released. The lists therefore agree with each other, and encoding does not hold up other
 * users of the lock.
 */
#include "server/views/orgstate.hpp"

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "server/core/agent_presence.hpp"
#include "server/http/reply.hpp"
#include "server/mail/mail.hpp"
#include "server/mail/mailviews.hpp"
#include "server/network/edges.hpp"
#include "server/network/infra.hpp"
#include "server/network/netrules.hpp"
#include "server/network/sites.hpp"

namespace lf {

namespace {

// A mapping with its last reported status and its traffic totals.
struct MappingView : model::Mapping {
  model::MappingStatus Status;
  // Separates a reported status from the default one, which would otherwise look the same to the
  // reader of the document.
  bool Known = false;
  lf::Total Total;
};

constexpr auto fieldsOf(const MappingView*) {
  using json::field;
  // Joins the mapping's own fields and the three added ones into one flat object. The typed null
  // pointer is there to select the Mapping overload.
  return std::tuple_cat(
      fieldsOf(static_cast<const model::Mapping*>(nullptr)),
      std::tuple{field("status", &MappingView::Status), field("statusKnown", &MappingView::Known),
                 field("total", &MappingView::Total)});
}

struct OrgState {
  lf::Org Org;
  bool Admin = false;
  std::vector<EdgeView> Edges;
  std::vector<model::Site> Sites;
  // Keyed by site ID, with an entry for each site in Sites.
  std::map<std::string, bool> Online;
  std::vector<model::Domain> Domains;
  std::vector<MappingView> Mappings;
  std::vector<Role> Roles;
  std::vector<MailEgressView> MailEgress;
  bool MailConfigured = false;
  std::string DashboardURL;
};

constexpr auto fieldsOf(const OrgState*) {
  using json::field;
  return std::tuple{field("org", &OrgState::Org),
                    field("admin", &OrgState::Admin),
                    field("edges", &OrgState::Edges),
                    field("sites", &OrgState::Sites),
                    field("online", &OrgState::Online),
                    field("domains", &OrgState::Domains),
                    field("mappings", &OrgState::Mappings),
                    field("roles", &OrgState::Roles),
                    field("mailEgress", &OrgState::MailEgress),
                    field("mailConfigured", &OrgState::MailConfigured),
                    field("dashboardUrl", &OrgState::DashboardURL)};
}

// Relies on out.Org and out.Admin being set already: the first decides which sites are listed, the
// second whether their tokens are.
void addSitesLocked(Server& srv, OrgState& out) REQUIRES(srv.mu) {
  for (const model::Site& site : srv.st.Sites) {
    if (!siteUsableBy(srv.st, out.Org, site)) {
      continue;
    }
    model::Site copy = site;
    // Tokens go to administrators only, and a local site's token to nobody. Clearing happens on
    // the copy, so the stored site keeps its token.
    if (!out.Admin || site.Local) {
      copy.Token.clear();
    }
    copy.LastSeen = srv.presence->lastContact(site.ID, site.LastSeen);
    out.Online[site.ID] = siteOnlineLocked(srv, site);
    out.Sites.push_back(std::move(copy));
  }
}

void addMappingsLocked(Server& srv, const std::string& orgID, OrgState& out) REQUIRES(srv.mu) {
  for (const model::Mapping& m : srv.st.Mappings) {
    if (m.OrgID != orgID) {
      continue;
    }
    MappingView v;
    // Assigns the base part alone; Status, Known and Total keep their defaults unless something is
    // found below.
    static_cast<model::Mapping&>(v) = m;
    if (std::optional<model::MappingStatus> status = srv.presence->mappingStatus(m.ID)) {
      v.Status = std::move(*status);
      v.Known = true;
    }
    // A mapping without totals is still listed, with a default Total, whereas getOrgStats leaves
    // it out.
    if (auto it = srv.st.Totals.find(m.ID); it != srv.st.Totals.end()) {
      v.Total = it->second;
    }
    out.Mappings.push_back(std::move(v));
  }
}

// The document for the organization as it is now and the caller's administrator status.
OrgState orgStateLocked(Server& srv, const lf::Org& org, bool admin) REQUIRES(srv.mu) {
  // Refers into org, which getOrgState finds inside srv.st.Orgs, so it may be used only while mu
  // is held. out.Org is a copy and can be read afterwards.
  const std::string& orgID = org.ID;
  OrgState out;
  out.Org = org;
  out.Admin = admin;
  for (const model::Edge& edge : srv.st.Edges) {
    if (edgeAllowedFor(edge, orgID)) {
      out.Edges.push_back(viewEdge(edge, edgeOnlineLocked(srv, edge), false));
    }
  }
  addSitesLocked(srv, out);
  for (const model::Domain& d : srv.st.Domains) {
    if (d.OrgID == orgID) {
      out.Domains.push_back(d);
    }
  }
  addMappingsLocked(srv, orgID, out);
  for (const Role& role : srv.st.Roles) {
    if (role.OrgID == orgID) {
      out.Roles.push_back(role);
    }
  }
  out.MailEgress = mailEgressViewsLocked(srv, orgID);
  out.MailConfigured = mailConfigured(srv.st.Settings);
  out.DashboardURL = srv.st.Settings.DashboardURL;
  return out;
}

}  // namespace

void getOrgState(Server& srv, http::Request&, http::Response& res, const orgCtx& ctx) {
  OrgState doc;
  {
    MutexLock lock(srv.mu);
    // Read again under this hold, so the record belongs to the same instant as the lists.
    const lf::Org* org = findByID(srv.st.Orgs, ctx.Org.ID);
    // The organization can disappear between the making of ctx and this lock; answering 404 avoids
    // building a document from the older copy in ctx.
    if (org == nullptr) {
      fail(res, 404, "no such organization");
      return;
    }
    // The administrator flag comes from the request's context and is not worked out again under
    // this lock, unlike the organization's record.
    doc = orgStateLocked(srv, *org, ctx.Admin);
  }
  writeJSON(res, 200, doc);
}

}  // namespace lf
