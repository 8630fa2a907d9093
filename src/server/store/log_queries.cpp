/*
 * Answers the listings of the access and audit logs by building one SELECT from the filters in use
 * and reading its rows through eachRowOf. Each condition is added to the text together with its
 * argument, so the two must stay in the same order. An access listing with a filter that no index
 * serves first asks firstUnscanned where its scan has to end, and reports that point when the page
 * did not fill.
 */
#include "server/store/log_queries.hpp"

#include <optional>

#include "base/format.hpp"
#include "server/store/table_query.hpp"

namespace lf {

namespace {

// Reads columns by position, so it must change together with the SELECT list in queryAccess. The
// organization is not selected, since the query already fixes it.
model::LogEntry accessRow(const sqlite::Stmt& s, std::string_view orgID) {
  model::LogEntry e;
  e.ID = s.int64(0);
  e.Time = Time::fromUnixMillis(s.int64(1));
  e.Mapping = s.text(2);
  e.OrgID = orgID;
  e.Remote = s.text(3);
  e.Method = s.text(4);
  e.Host = s.text(5);
  e.Path = s.text(6);
  e.Status = s.int64(7);
  e.User = s.text(8);
  e.Result = s.text(9);
  e.BytesIn = s.int64(10);
  e.BytesOut = s.int64(11);
  e.Millis = s.int64(12);
  return e;
}

// The mapping and `Before` conditions, which the indexes serve beside the organization.
void addIndexedFilters(const AccessQuery& q, std::string& sql, std::vector<SqlArg>& args) {
  if (!q.Mapping.empty()) {
    sql += " AND mapping = ?";
    args.emplace_back(q.Mapping);
  }
  if (q.Before > 0) {
    sql += " AND id < ?";
    args.emplace_back(q.Before);
  }
}

// The id of the newest row past the scan bound among those the listing may show (by
// organization, mapping and `Before`, which the indexes serve); none when all are within it.
Result<std::optional<int64_t>> firstUnscanned(DB& db, std::string_view orgID,
                                              const AccessQuery& q) {
  std::string sql = "SELECT id FROM access_log WHERE org_id = ?";
  std::vector<SqlArg> args{std::string(orgID)};
  addIndexedFilters(q, sql, args);
  // Skips the newest 100000 candidates and gives the one after them. With 100000 or fewer there is
  // no such row, and the id stays empty.
  sql += " ORDER BY id DESC LIMIT 1 OFFSET ?";
  args.emplace_back(kLogScanRows);
  std::optional<int64_t> id;
  auto read = eachRowOf(db, sql, args, [&](const sqlite::Stmt& s) { id = s.int64(0); });
  if (!read) {
    return fail(errorf("access log of %s: %w", orgID, read.error()));
  }
  return id;
}

}  // namespace

// A limit out of range becomes the default, not the nearest bound: 1001 gives 200 rows, not 1000.
int64_t logPageLimit(int64_t limit) {
  return limit >= 1 && limit <= kMaxLogLimit ? limit : kDefaultLogLimit;
}

// The status range must be the one queryAccess tests before it adds its condition; a class such as
// 0 or 7 filters nothing and so needs no bound.
bool matchesRowByRow(const AccessQuery& q) {
  return !q.Search.empty() || !q.ResultPrefix.empty() || (q.StatusClass >= 2 && q.StatusClass <= 5);
}

// The backslash is escaped as well, since it is the escape character itself: 50%_a becomes
// 50\%\_a. The result matches literally only in a LIKE that names that character with ESCAPE.
std::string likeEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

Result<AccessPage> DB::queryAccess(std::string_view orgID, const AccessQuery& q) {
  std::string sql =
      "SELECT id, ts, mapping, remote, method, host, path, status, usr, result, bytes_in, "
      "bytes_out, ms FROM access_log WHERE org_id = ?";
  std::vector<SqlArg> args{std::string(orgID)};
  addIndexedFilters(q, sql, args);
  std::optional<int64_t> unscanned;
  if (matchesRowByRow(q)) {
    auto first = firstUnscanned(*this, orgID, q);
    if (!first) {
      return fail(first.error());
    }
    unscanned = *first;
  }
  // The bound leaves out the row found, so exactly the newest candidates before it remain. With
  // candidates 1 to 250000, firstUnscanned gives 150000 and the listing looks at 150001 to 250000.
  if (unscanned) {
    sql += " AND id > ?";
    args.emplace_back(*unscanned);
  }
  if (!q.Search.empty()) {
    // One named parameter for the four columns; it takes the next number like a plain "?".
    sql +=
        " AND (host LIKE :q ESCAPE '\\' OR path LIKE :q ESCAPE '\\' OR remote LIKE :q ESCAPE '\\'"
        " OR usr LIKE :q ESCAPE '\\')";
    args.emplace_back("%" + likeEscaped(q.Search) + "%");
  }
  // Class 4 becomes 400 up to but not including 500.
  if (q.StatusClass >= 2 && q.StatusClass <= 5) {
    sql += " AND status >= ? AND status < ?";
    args.emplace_back(q.StatusClass * 100);
    args.emplace_back(q.StatusClass * 100 + 100);
  }
  if (!q.ResultPrefix.empty()) {
    sql += " AND result LIKE ? ESCAPE '\\'";
    args.emplace_back(likeEscaped(q.ResultPrefix) + "%");
  }
  sql += " ORDER BY id DESC LIMIT ?";
  int64_t limit = logPageLimit(q.Limit);
  args.emplace_back(limit);

  AccessPage out;
  auto read = eachRowOf(*this, sql, args,
                        [&](const sqlite::Stmt& s) { out.Entries.push_back(accessRow(s, orgID)); });
  if (!read) {
    return fail(errorf("access log of %s: %w", orgID, read.error()));
  }
  // A full page leaves SearchedDown at 0, because scanned rows below its last entry may still
  // match and the caller has to go on from there. Otherwise the scan is used up. `Before` excludes
  // its own id, hence the 1: in the example above 150001 makes the next listing start at row
  // 150000.
  if (unscanned && static_cast<int64_t>(out.Entries.size()) < limit) {
    out.SearchedDown = *unscanned + 1;
  }
  return out;
}

// Needs no scan bound, as it filters only by organization and id, which the audit_org index serves
// in listing order. A `before` of 0 or less starts at the newest entry.
Result<std::vector<AuditEntry>> DB::queryAudit(std::string_view orgID, int64_t limit,
                                               int64_t before) {
  std::string sql = "SELECT id, ts, actor, action, detail FROM audit_log WHERE org_id = ?";
  std::vector<SqlArg> args{std::string(orgID)};
  if (before > 0) {
    sql += " AND id < ?";
    args.emplace_back(before);
  }
  sql += " ORDER BY id DESC LIMIT ?";
  args.emplace_back(logPageLimit(limit));

  std::vector<AuditEntry> out;
  auto read = eachRowOf(*this, sql, args, [&](const sqlite::Stmt& s) {
    // Filled by position, so the SELECT list above has to keep this order.
    out.push_back({s.int64(0), Time::fromUnixMillis(s.int64(1)), std::string(orgID), s.text(2),
                   s.text(3), s.text(4)});
  });
  if (!read) {
    return fail(errorf("audit log of %s: %w", orgID, read.error()));
  }
  return out;
}

}  // namespace lf
