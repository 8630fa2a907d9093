#pragma once
// Finds the records that belong to one edge or one site without walking the whole state: the
// places, in list order, of an edge's mappings, local sites and mail relays and of a site's mail
// relays. The tables are rebuilt when the configuration version or the length of a list moved
// since they were built (every change of which agent a record belongs to bumps the version),
// and every place is checked against its record before it is handed out. Owned by the Server
// and used under its mu.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/keyedhash.hpp"
#include "server/state/state.hpp"

namespace lf {

class OwnerIndex {
 public:
  // The records served by or belonging to the edge, in list order.
  std::vector<model::Mapping*> mappingsOfEdge(state& st, std::string_view edgeID);
  std::vector<model::Site*> localSitesOfEdge(state& st, std::string_view edgeID);
  std::vector<model::MailEgress*> relaysOfEdge(state& st, std::string_view edgeID);
  // The mail relays that listen on the site, in list order.
  std::vector<model::MailEgress*> relaysOfSite(state& st, std::string_view siteID);

 private:
  using Places = std::unordered_map<std::string, std::vector<size_t>, KeyedHash>;

  void refresh(const state& st);

  Places mappingsByEdge_;
  Places localSitesByEdge_;
  Places relaysByEdge_;
  Places relaysBySite_;
  int64_t version_ = -1;
  size_t mappingCount_ = 0;
  size_t siteCount_ = 0;
  size_t relayCount_ = 0;
};

}  // namespace lf
