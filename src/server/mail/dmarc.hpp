#pragma once
// DMARC reports of an organization: the upload (parsed without mu, checked against the
// organization's DKIM key domains under it, stored without it), the per-domain summaries of the
// last 30 days and the removal of a domain's reports. Old rows go with the hourly purge.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/guards.hpp"
#include "server/mail/dmarc_summary.hpp"

namespace lf {

// The largest upload taken: a report file or the whole e-mail it came in.
inline constexpr size_t kDMARCUploadLimit = size_t{8} << 20;
// The most records one report may hold: every summary and every alert evaluation reads each
// stored record of the last 30 days again.
inline constexpr size_t kDMARCMaxRecords = 10000;
// The senders of each domain the list route names, the most failing first.
inline constexpr size_t kDMARCListedSources = 200;

// The organization's DKIM key domains in lower case: the domains it may upload reports for.
std::set<std::string> dmarcDomainsLocked(Server& srv, std::string_view orgID) REQUIRES(srv.mu);
// The source address of each of the organization's mail relays, enabled or not.
std::set<std::string> relayAddressesLocked(Server& srv, std::string_view orgID) REQUIRES(srv.mu);
// The summaries of the organization's reports that ended in the last 30 days, with `ours` the
// addresses counted as its own. Reads the store; takes no lock.
std::vector<dmarcDomain> dmarcForOrg(Server& srv, std::string_view orgID,
                                     const std::set<std::string>& ours) EXCLUDES(srv.mu);

// GET /api/orgs/{org}/dmarc
void listDMARC(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);
// POST /api/orgs/{org}/dmarc: the raw bytes of one report file or e-mail.
void uploadDMARC(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);
// DELETE /api/orgs/{org}/dmarc/{domain}
void deleteDMARC(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);

}  // namespace lf
