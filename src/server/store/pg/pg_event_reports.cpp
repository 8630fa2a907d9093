// The alert and DMARC tables on PostgreSQL.

#include "base/format.hpp"
#include "base/json/codec.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "server/store/pg/pg_events.hpp"

namespace lf {

namespace {

// A conflict leaves org_id, kind and since as first inserted, so an alert saved again under its
// key keeps its original start. A later start is stored only once the row has been deleted.
constexpr std::string_view kSaveAlert =
    "INSERT INTO alerts (key, org_id, kind, name, message, since, fired, notified) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT (key) DO UPDATE SET "
    "name = EXCLUDED.name, message = EXCLUDED.message, fired = EXCLUDED.fired, "
    "notified = EXCLUDED.notified";
constexpr std::string_view kAddEvent =
    "INSERT INTO alert_events (ts, org_id, key, status, name, message) "
    "VALUES ($1, $2, $3, $4, $5, $6)";

// Saves, removals and history rows share one transaction, and each failure returns before the
// commit. Removals run after the saves, so a key found in both lists ends up deleted.
Status writeAll(pg::Conn& conn, const alertWrites& w) {
  auto tx = pg::Tx::begin(conn);
  if (!tx) {
    return fail(tx.error());
  }
  for (const alertState& a : w.save) {
    if (auto st = conn.exec(kSaveAlert, {pgText(a.Key), pgText(a.OrgID), pgText(a.Kind),
                                         pgText(a.Name), pgText(a.Message), a.Since.unixMillis(),
                                         int64_t{a.Fired ? 1 : 0}, a.Notified.unixMillis()});
        !st) {
      return fail(st.error());
    }
  }
  for (const std::string& key : w.remove) {
    if (auto st = conn.exec("DELETE FROM alerts WHERE key = $1", {pgText(key)}); !st) {
      return fail(st.error());
    }
  }
  for (const alertEventRow& e : w.events) {
    if (auto st = conn.exec(kAddEvent, {e.Time.unixMillis(), pgText(e.OrgID), pgText(e.Key),
                                        pgText(e.Status), pgText(e.Name), pgText(e.Message)});
        !st) {
      return fail(st.error());
    }
  }
  return tx->commit();
}

}  // namespace

// Returns false when no connection could be borrowed or the transaction failed, which is also
// logged. With all three lists empty it succeeds without borrowing a connection.
bool PgEvents::writeAlerts(const alertWrites& writes) {
  if (writes.save.empty() && writes.remove.empty() && writes.events.empty()) {
    return true;
  }
  auto conn = pool_->borrow();
  Status written = conn ? writeAll(**conn, writes) : fail(conn.error());
  if (!written) {
    logf("alerts: %v", written.error());
    return false;
  }
  return true;
}

// A failed read is logged and gives the same empty list as a table without alerts, so the caller
// can't tell the two apart.
std::vector<alertState> PgEvents::loadAlertRows() {
  std::vector<alertState> out;
  auto rows = query(
      "SELECT key, org_id, kind, name, message, since, fired, notified FROM alerts ORDER BY key",
      {});
  if (!rows) {
    logf("alerts: reading the open alerts: %v", rows.error());
    return out;
  }
  // Fired is stored as 1 or 0, as writeAll binds it; a value other than 1 reads as not fired. Both
  // times are milliseconds since the epoch.
  for (int r = 0; r < rows->size(); ++r) {
    out.push_back(alertState{.Key = rows->text(r, 0),
                             .OrgID = rows->text(r, 1),
                             .Kind = rows->text(r, 2),
                             .Name = rows->text(r, 3),
                             .Message = rows->text(r, 4),
                             .Since = Time::fromUnixMillis(rows->int64(r, 5)),
                             .Fired = rows->int64(r, 6) == 1,
                             .Notified = Time::fromUnixMillis(rows->int64(r, 7))});
  }
  return out;
}

// The newest events come first, by id and not by ts, so events written in the same millisecond
// still have a fixed order and the limit cuts off the oldest ids. A failed read gives an empty
// list.
std::vector<alertEvent> PgEvents::queryAlertEvents(const std::string& orgID, int64_t limit) {
  std::vector<alertEvent> out;
  auto rows = query(
      "SELECT id, ts, status, name, message FROM alert_events WHERE org_id = $1 "
      "ORDER BY id DESC LIMIT $2",
      {pgText(orgID), limit});
  if (!rows) {
    logf("alerts: reading the history: %v", rows.error());
    return out;
  }
  for (int r = 0; r < rows->size(); ++r) {
    out.push_back(alertEvent{.ID = rows->int64(r, 0),
                             .Time = Time::fromUnixMillis(rows->int64(r, 1)),
                             .Status = rows->text(r, 2),
                             .Name = rows->text(r, 3),
                             .Message = rows->text(r, 4)});
  }
  return out;
}

// Returns true when the report was stored and false when a row already there conflicts with it: DO
// NOTHING then affects 0 rows, which is no error. The existing row stays as it was, its added time
// included. The reporter goes into its column in lower case, so spellings that differ only in case
// are stored alike.
Result<bool> PgEvents::addDMARC(std::string_view orgID, const dmarc::Report& r) {
  auto done = query(
      "INSERT INTO dmarc_reports (org_id, domain, reporter, report_id, begin_ts, end_ts, added, "
      "data) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT DO NOTHING",
      {pgText(orgID), pgText(r.Domain), pgText(lower(r.Org)), pgText(r.ReportID),
       r.Begin.unixMillis(), r.End.unixMillis(), Time::now().unixMillis(), json::encode(r)});
  if (!done) {
    return fail(done.error());
  }
  return done->affected() == 1;
}

// The bound is exclusive: a report whose end equals since is left out. Reports with the same end
// follow the time they were added, then reporter and report id in byte order, so the database's
// locale has no say in the result.
std::vector<dmarc::Report> PgEvents::dmarcReports(std::string_view orgID, Time since) {
  std::vector<dmarc::Report> out;
  auto rows = query(
      "SELECT data FROM dmarc_reports WHERE org_id = $1 AND end_ts > $2 "
      "ORDER BY end_ts, added, reporter COLLATE \"C\", report_id COLLATE \"C\"",
      {pgText(orgID), since.unixMillis()});
  if (!rows) {
    logf("dmarc: reading reports: %v", rows.error());
    return out;
  }
  json::Decoder decoder;
  for (int r = 0; r < rows->size(); ++r) {
    dmarc::Report report;
    // Data that does not decode is skipped without a log line, and the other reports are still
    // returned. Each row starts from a fresh report, so fields missing from one can't keep the
    // values of the row before.
    if (decoder.decode(rows->text(r, 0), report)) {
      out.push_back(std::move(report));
    }
  }
  return out;
}

// Returns how many reports went; 0 means that none matched and is not an error. The domain is
// compared exactly, letter case included.
Result<int64_t> PgEvents::deleteDMARCDomain(std::string_view orgID, std::string_view domain) {
  auto done = query("DELETE FROM dmarc_reports WHERE org_id = $1 AND domain = $2",
                    {pgText(orgID), pgText(domain)});
  if (!done) {
    return fail(done.error());
  }
  return done->affected();
}

}  // namespace lf
