/*
 * Answers yes-or-no questions about who may use an edge or site and which host names are
 * acceptable, by scanning the state passed in and changing nothing. siteUsableBy builds on
 * edgeAllowedFor for local sites. Form and ownership of a host name are separate checks:
 * validHostname looks only at the text, hostnameAllowed compares it with the organization's
 * domains, and both set a leading "*." aside first.
 */
#include "server/network/netrules.hpp"

#include <algorithm>

#include "base/keyedhash.hpp"

namespace lf {

bool edgeAllowedFor(const model::Edge& edge, std::string_view orgID) {
  return edge.OrgIDs.empty() ||
         std::find(edge.OrgIDs.begin(), edge.OrgIDs.end(), orgID) != edge.OrgIDs.end();
}

bool allOrgsKnown(const state& st, const std::vector<std::string>& ids) {
  if (ids.empty()) {
    return true;
  }
  KeyedStringSet known;
  known.reserve(st.Orgs.size());
  for (const Org& o : st.Orgs) {
    known.insert(o.ID);
  }
  return std::all_of(ids.begin(), ids.end(),
                     [&](const std::string& id) { return known.contains(id); });
}

bool validHostname(std::string_view name) {
  if (name.size() > 1 && name.starts_with("*.")) {
    name.remove_prefix(2);
  }
  if (name.empty() || name.size() > 253 || name.find('.') == std::string_view::npos) {
    return false;
  }
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) {
      return false;
    }
  }
  return name.front() != '.' && name.back() != '.' && name.find("..") == std::string_view::npos;
}

bool hostnameAllowed(const state& st, std::string_view orgID, std::string_view hostname) {
  if (hostname.size() > 1 && hostname.starts_with("*.")) {
    hostname.remove_prefix(2);
  }
  for (const model::Domain& d : st.Domains) {
    if (d.OrgID != orgID) {
      continue;
    }
    // The dot before the suffix keeps out mere look-alikes. With domain example.com (11 bytes),
    // app.example.com has a dot at index 15 - 11 - 1 = 3 and passes; notexample.com has "t" at
    // index 2 and fails.
    if (hostname == d.Name || (hostname.size() > d.Name.size() + 1 && hostname.ends_with(d.Name) &&
                               hostname[hostname.size() - d.Name.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

bool siteUsableBy(const state& st, const lf::Org& org, const model::Site& site) {
  if (!site.Local) {
    return site.OrgID == org.ID;
  }
  // A local site whose edge is gone is usable by nobody.
  const model::Edge* edge = findByID(st.Edges, site.EdgeID);
  return org.AllowLocal && edge != nullptr && edgeAllowedFor(*edge, org.ID);
}

}  // namespace lf
