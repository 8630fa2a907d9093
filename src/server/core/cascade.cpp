/*
 * Removes records from the server state together with what hangs on them, marking the changes in
 * srv.touched. The three functions that take a predicate work alike: mark each doomed record, let
 * the runtime tables forget its id, then erase it from srv.st. Deleting a site, an edge or an
 * organization combines these with plain erasures of the other lists matched by id.
 */
#include "server/core/cascade.hpp"

#include <algorithm>
#include <unordered_set>

#include "server/core/runtime_table.hpp"

namespace lf {

namespace {

template <class T>
void markRemovedOfOrg(Server& srv, const std::vector<T>& list, std::string_view orgID)
    REQUIRES(srv.mu) {
  for (const T& r : list) {
    if (r.OrgID == orgID) {
      srv.touched.removed(r);
    }
  }
}

template <class T>
void eraseOfOrg(Server& srv, std::vector<T>& list, std::string_view orgID) REQUIRES(srv.mu) {
  markRemovedOfOrg(srv, list, orgID);
  std::erase_if(list, [&](const T& r) { return r.OrgID == orgID; });
}

// Tells every feature table that the record went.
void forget(Server& srv, void (RuntimeTable::*gone)(const std::string&), const std::string& id)
    REQUIRES(srv.mu) {
  for (RuntimeTable* t : srv.runtimeTables) {
    (t->*gone)(id);
  }
}

}  // namespace

void removeMappingsLocked(Server& srv, const std::function<bool(const model::Mapping&)>& doomed) {
  // The ids are gathered first because share links refer to a mapping by id, and erasing a mapping
  // inside the loop would invalidate its iteration.
  std::unordered_set<std::string> gone;
  for (const model::Mapping& m : srv.st.Mappings) {
    if (doomed(m)) {
      gone.insert(m.ID);
      srv.touched.removed<model::Mapping>(m.ID);
      srv.touched.removed<Secret>(m.ID);
      srv.touched.removed<Total>(m.ID);
      srv.st.Secrets.erase(m.ID);
      srv.st.Totals.erase(m.ID);
      forget(srv, &RuntimeTable::mappingGone, m.ID);
    }
  }
  if (gone.empty()) {
    return;
  }
  for (const ShareLink& s : srv.st.Shares) {
    if (gone.contains(s.MappingID)) {
      srv.touched.removed<ShareLink>(s.ID);
    }
  }
  std::erase_if(srv.st.Shares, [&](const ShareLink& s) { return gone.contains(s.MappingID); });
  std::erase_if(srv.st.Mappings, [&](const model::Mapping& m) { return gone.contains(m.ID); });
}

// `doomed` is asked about a relay twice, once to mark it and once to erase it, so it must answer
// the same both times or the marks and the state would disagree.
void removeRelaysLocked(Server& srv, const std::function<bool(const model::MailEgress&)>& doomed) {
  for (const model::MailEgress& relay : srv.st.MailEgress) {
    if (doomed(relay)) {
      srv.touched.removed<model::MailEgress>(relay.ID);
      forget(srv, &RuntimeTable::relayGone, relay.ID);
    }
  }
  std::erase_if(srv.st.MailEgress, doomed);
}

void removeSitesLocked(Server& srv, const std::function<bool(const model::Site&)>& doomed) {
  for (const model::Site& s : srv.st.Sites) {
    if (doomed(s)) {
      srv.touched.removed<model::Site>(s.ID);
      forget(srv, &RuntimeTable::siteGone, s.ID);
    }
  }
  std::erase_if(srv.st.Sites, doomed);
}

// siteID is still read after the site's record is erased, so it must not be a view into that
// record's own ID.
void deleteSiteLocked(Server& srv, std::string_view siteID) {
  removeSitesLocked(srv, [&](const model::Site& s) { return s.ID == siteID; });
  removeRelaysLocked(srv, [&](const model::MailEgress& r) { return r.SiteID == siteID; });
  // A mapping that loses its last target goes too; a redirect never needs one.
  std::unordered_set<std::string> emptied;
  for (model::Mapping& m : srv.st.Mappings) {
    // With site A deleted, targets on A, B, A give removed = 2 and leave B, so the mapping is only
    // marked changed; a mapping with targets on A alone ends up empty and, unless it is a
    // redirect, is removed below.
    size_t removed =
        std::erase_if(m.Targets, [&](const model::Target& t) { return t.SiteID == siteID; });
    if (removed == 0) {
      continue;
    }
    srv.touched.add(m);
    if (m.Targets.empty() && !m.IsRedirect()) {
      // Only noted here, since removeMappingsLocked erases from the vector this loop is walking.
      emptied.insert(m.ID);
    }
  }
  removeMappingsLocked(srv, [&](const model::Mapping& m) { return emptied.contains(m.ID); });
}

void deleteEdgeLocked(Server& srv, std::string_view edgeID) {
  srv.touched.removed<model::Edge>(std::string(edgeID));
  std::erase_if(srv.st.Edges, [&](const model::Edge& e) { return e.ID == edgeID; });
  forget(srv, &RuntimeTable::edgeGone, std::string(edgeID));
  removeSitesLocked(srv, [&](const model::Site& s) { return s.Local && s.EdgeID == edgeID; });
  for (const model::Domain& d : srv.st.Domains) {
    if (d.EdgeID == edgeID) {
      srv.touched.removed<model::Domain>(d.ID);
    }
  }
  std::erase_if(srv.st.Domains, [&](const model::Domain& d) { return d.EdgeID == edgeID; });
  removeRelaysLocked(srv, [&](const model::MailEgress& r) { return r.EdgeID == edgeID; });
  removeMappingsLocked(srv, [&](const model::Mapping& m) { return m.EdgeID == edgeID; });
}

void deleteOrgLocked(Server& srv, std::string_view orgID) {
  srv.touched.removed<Org>(std::string(orgID));
  std::erase_if(srv.st.Orgs, [&](const Org& o) { return o.ID == orgID; });
  eraseOfOrg(srv, srv.st.Roles, orgID);
  eraseOfOrg(srv, srv.st.Members, orgID);
  eraseOfOrg(srv, srv.st.Invites, orgID);
  eraseOfOrg(srv, srv.st.APIKeys, orgID);
  removeMappingsLocked(srv, [&](const model::Mapping& m) { return m.OrgID == orgID; });
  removeSitesLocked(srv, [&](const model::Site& s) { return s.OrgID == orgID; });
  eraseOfOrg(srv, srv.st.Domains, orgID);
  // Links to the mappings removed above are already gone; this takes those left that carry the
  // organization's id.
  eraseOfOrg(srv, srv.st.Shares, orgID);
  removeRelaysLocked(srv, [&](const model::MailEgress& r) { return r.OrgID == orgID; });
  eraseOfOrg(srv, srv.st.DKIM, orgID);
  eraseOfOrg(srv, srv.st.Channels, orgID);
  // An edge limited to this organization alone keeps its id, which matches no organization:
  // an empty list would open the edge to all of them. A server administrator decides.
  for (model::Edge& e : srv.st.Edges) {
    // When A is deleted, {A, B} becomes {B}, {A} stays {A}, and an empty list is skipped because
    // any_of is false for it. A list without A passes this test, but erase then returns 0 and the
    // edge is not marked.
    if (std::any_of(e.OrgIDs.begin(), e.OrgIDs.end(),
                    [&](const std::string& id) { return id != orgID; })) {
      if (std::erase(e.OrgIDs, orgID) > 0) {
        srv.touched.add(e);
      }
    }
  }
}

}  // namespace lf
