#pragma once
// The DMARC report rows of the store: one row per organization, domain, reporter (the report's
// organization in lower case) and report id, holding the whole parsed report as JSON. Reads use
// the store's pool and writes its write gate, so any thread may call these without mu.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "lib/dmarc/dmarc.hpp"
#include "server/store/db.hpp"

namespace lf {

// Stores the report unless its row exists: whether it was inserted (false: a duplicate).
Result<bool> addDMARC(DB& db, std::string_view orgID, const dmarc::Report& r);
// The organization's reports that ended after `since`, by ascending end. Rows that do not
// decode are skipped; a failed query gives none.
std::vector<dmarc::Report> dmarcReports(DB& db, std::string_view orgID, Time since);
// Deletes the organization's reports on the domain; gives how many went.
Result<int64_t> deleteDMARCDomain(DB& db, std::string_view orgID, std::string_view domain);

}  // namespace lf
