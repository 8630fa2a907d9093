/*
 * Groups the places of mappings, local sites and mail relays by the edge or site they belong to.
 * Each lookup first calls refresh, which rebuilds all four tables or none, and then placed turns
 * the places into pointers. The pointers lead into the state's own vectors, so they hold until
 * such a list grows, shrinks or is reordered.
 */
#include "server/agents/ownerindex.hpp"

namespace lf {

namespace {

// The records at the owner's places that still belong to it.
template <class T, class Table, class Belongs>
std::vector<T*> placed(std::vector<T>& list, const Table& table, std::string_view owner,
                       Belongs belongs) {
  std::vector<T*> found;
  auto it = table.find(std::string(owner));
  if (it == table.end()) {
    return found;
  }
  found.reserve(it->second.size());
  for (size_t i : it->second) {
    // A place that lies past the end or whose record now has another owner is skipped, so an
    // outdated table can leave a record out but not hand out a wrong one.
    if (i < list.size() && belongs(list[i], owner)) {
      found.push_back(&list[i]);
    }
  }
  return found;
}

bool servedBy(const model::Mapping& m, std::string_view edgeID) { return m.EdgeID == edgeID; }
bool localOf(const model::Site& s, std::string_view edgeID) {
  return s.Local && s.EdgeID == edgeID;
}
bool leavesFrom(const model::MailEgress& r, std::string_view edgeID) { return r.EdgeID == edgeID; }
bool listensOn(const model::MailEgress& r, std::string_view siteID) { return r.SiteID == siteID; }

}  // namespace

void OwnerIndex::refresh(const state& st) {
  // The version starts at -1 and the counts at 0, and all four must match for the tables to be
  // kept.
  if (version_ == st.Version && mappingCount_ == st.Mappings.size() &&
      siteCount_ == st.Sites.size() && relayCount_ == st.MailEgress.size()) {
    return;
  }
  mappingsByEdge_.clear();
  localSitesByEdge_.clear();
  relaysByEdge_.clear();
  relaysBySite_.clear();
  for (size_t i = 0; i < st.Mappings.size(); ++i) {
    mappingsByEdge_[st.Mappings[i].EdgeID].push_back(i);
  }
  for (size_t i = 0; i < st.Sites.size(); ++i) {
    if (st.Sites[i].Local) {
      localSitesByEdge_[st.Sites[i].EdgeID].push_back(i);
    }
  }
  for (size_t i = 0; i < st.MailEgress.size(); ++i) {
    // A relay is entered twice, under its edge and under its site, so that it can be found from
    // either.
    relaysByEdge_[st.MailEgress[i].EdgeID].push_back(i);
    relaysBySite_[st.MailEgress[i].SiteID].push_back(i);
  }
  version_ = st.Version;
  mappingCount_ = st.Mappings.size();
  siteCount_ = st.Sites.size();
  relayCount_ = st.MailEgress.size();
}

std::vector<model::Mapping*> OwnerIndex::mappingsOfEdge(state& st, std::string_view edgeID) {
  refresh(st);
  return placed(st.Mappings, mappingsByEdge_, edgeID, servedBy);
}

std::vector<model::Site*> OwnerIndex::localSitesOfEdge(state& st, std::string_view edgeID) {
  refresh(st);
  return placed(st.Sites, localSitesByEdge_, edgeID, localOf);
}

std::vector<model::MailEgress*> OwnerIndex::relaysOfEdge(state& st, std::string_view edgeID) {
  refresh(st);
  return placed(st.MailEgress, relaysByEdge_, edgeID, leavesFrom);
}

std::vector<model::MailEgress*> OwnerIndex::relaysOfSite(state& st, std::string_view siteID) {
  refresh(st);
  return placed(st.MailEgress, relaysBySite_, siteID, listensOn);
}

}  // namespace lf
