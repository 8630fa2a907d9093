#pragma once
// What a listing of the access and audit logs asks and gets back (EventStore::queryAccess,
// queryAudit): newest first, filtered, and paged by row id. Search texts match literally.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/model/logentry.hpp"

namespace lf {

// Rows per page when a caller asks for none, too few or too many.
inline constexpr int64_t kDefaultLogLimit = 200;
inline constexpr int64_t kMaxLogLimit = 1000;
// Texts, statuses and results are matched row by row, which no index helps with, so a listing
// with such a filter looks through at most this many of the newest rows it may list (those
// below `Before`): a search that matches little in a big table ends there instead of reading
// all of it.
inline constexpr int64_t kLogScanRows = 100000;

// The filters of an access-log listing; empty texts and zeros filter nothing.
struct AccessQuery {
  std::string Mapping;               // exactly this mapping or relay id
  std::string Search;                // contained in host, path, remote or usr (ASCII case ignored)
  std::string ResultPrefix;          // result begins with it
  int64_t StatusClass = 0;           // 2 to 5: statuses 200-299 ... 500-599; any other value: none
  int64_t Before = 0;                // above 0: only ids below it
  int64_t Limit = kDefaultLogLimit;  // outside 1 to 1000: 200
};

// One listing of access entries. When its search ended at the scan bound before it filled the
// page, SearchedDown is the `Before` that lists the older rows it did not look at; else 0.
struct AccessPage {
  std::vector<model::LogEntry> Entries;
  int64_t SearchedDown = 0;
};

// The rows of a page: `limit` within 1 to 1000, else 200.
int64_t logPageLimit(int64_t limit);
// Whether the listing filters on texts, statuses or results, which are matched row by row and
// so within the scan bound.
bool matchesRowByRow(const AccessQuery& q);

// The text with "\", "%" and "_" escaped by a backslash, for LIKE with ESCAPE '\'.
std::string likeEscaped(std::string_view text);

}  // namespace lf
