#pragma once
// What goes away with a record: the one place that knows what depends on a mapping, a mail
// relay, a site, an edge, an organization and an account, in the state and in the in-memory tables.
// Every function expects mu held and leaves saving to the caller.

#include <functional>
#include <string>
#include <string_view>

#include "server/core/server.hpp"

namespace lf {

// Removes the mappings for which `doomed` holds, with their secrets, totals, status,
// exposures and share links.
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
// Removes the account with its memberships, sessions and sign-in tickets and takes it off every
// mapping's allowed users; the protected mappings of its organizations sign their visitors out.
void deleteUserLocked(Server& srv, std::string_view userID) REQUIRES(srv.mu);

}  // namespace lf
