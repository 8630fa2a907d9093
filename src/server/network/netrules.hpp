#pragma once
// Small rules of the network that several features share: which organizations may use an edge,
// what a host name may look like, and which host names an organization's domains cover.
// Pure functions of their arguments; callers hold mu when they pass state.

#include <string>
#include <string_view>
#include <vector>

#include "lib/model/network.hpp"
#include "server/state/state.hpp"

namespace lf {

// Yes when the edge's OrgIDs is empty (open to all) or lists the organization.
bool edgeAllowedFor(const model::Edge& edge, std::string_view orgID);
// Yes when every id names an existing organization; linear in the list and the organizations.
// A site of the organization, or a local site of an edge it may use when it allows local sites.
bool siteUsableBy(const state& st, const lf::Org& org, const model::Site& site);
bool allOrgsKnown(const state& st, const std::vector<std::string>& ids);
// Lower-case letters, digits, "-" and "."; at least one "."; 1 to 253 bytes; a leading "*."
// allowed.
bool validHostname(std::string_view name);
// Yes when one of the organization's domains is the hostname or a parent of it.
bool hostnameAllowed(const state& st, std::string_view orgID, std::string_view hostname);

}  // namespace lf
