#pragma once
// What goes away with a record: the one place that knows what depends on a mapping, a mail
// relay, a site, an edge and an organization in the state; the features' in-memory tables
// forget their entries through Server::runtimeTables. Every function expects mu held and leaves
// saving to the caller.

#include <functional>
#include <string>
#include <string_view>

#include "server/core/server.hpp"

namespace lf {

// Removes the mappings for which `doomed` holds, with their secrets, totals, what the features
// hold about them and share links.
void removeMappingsLocked(Server& srv, const std::function<bool(const model::Mapping&)>& doomed)
    REQUIRES(srv.mu);
// Removes the sites for which `doomed` holds, with what they reported.
void removeSitesLocked(Server& srv, const std::function<bool(const model::Site&)>& doomed)
    REQUIRES(srv.mu);
// Removes the mail relays for which `doomed` holds, with their reported status and checks.
void removeRelaysLocked(Server& srv, const std::function<bool(const model::MailEgress&)>& doomed)
    REQUIRES(srv.mu);

// Removes the site, its mail relays, its targets in every mapping and the mappings left
// without a target.
void deleteSiteLocked(Server& srv, std::string_view siteID) REQUIRES(srv.mu);
// Removes the edge, its local sites, domains, mail relays and mappings; mappings of other
// edges keep their targets on the removed local sites.
void deleteEdgeLocked(Server& srv, std::string_view edgeID) REQUIRES(srv.mu);
// Removes the organization and everything it owns, and takes it off every edge's list.
void deleteOrgLocked(Server& srv, std::string_view orgID) REQUIRES(srv.mu);
}  // namespace lf
