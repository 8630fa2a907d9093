/*
 * Stores open alerts and their history, and reads both back. A batch goes from writeAlerts through
 * writeBatch to runAll, which saves alerts, deletes keys and appends events, and commits if all of
 * that succeeded. The two readers take a pooled connection and return whatever they have when
 * something fails, so an empty list can mean either no rows or a failed read. Times are kept as
 * Unix milliseconds in both tables.
 */
#include "server/store/alert_store.hpp"

#include "base/log.hpp"
#include "server/store/db.hpp"

namespace lf {

namespace {

// The placeholders follow the column list, so a change here needs the same change in the bindAll
// call of runAll.
constexpr std::string_view kSaveAlert =
    "INSERT INTO alerts (key, org_id, kind, name, message, since, fired, notified) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (key) DO UPDATE SET name = excluded.name, "
    "message = excluded.message, fired = excluded.fired, notified = excluded.notified";
constexpr std::string_view kDeleteAlert = "DELETE FROM alerts WHERE key = ?";
constexpr std::string_view kAddEvent =
    "INSERT INTO alert_events (ts, org_id, key, status, name, message) VALUES (?, ?, ?, ?, ?, ?)";

Status runAll(sqlite::Conn& conn, const alertWrites& w) {
  auto tx = sqlite::Tx::begin(conn);
  if (!tx) {
    return fail(tx.error());
  }
  auto save = conn.prepare(kSaveAlert);
  auto remove = conn.prepare(kDeleteAlert);
  auto event = conn.prepare(kAddEvent);
  if (!save || !remove || !event) {
    return fail(!save ? save.error() : !remove ? remove.error() : event.error());
  }
  for (const alertState& a : w.save) {
    // SQLite refuses new bindings on a statement that has been stepped, so the reused statement is
    // reset before the next record.
    save->reset();
    auto st =
        save->bindAll(std::string_view(a.Key), std::string_view(a.OrgID), std::string_view(a.Kind),
                      std::string_view(a.Name), std::string_view(a.Message), a.Since.unixMillis(),
                      int64_t{a.Fired ? 1 : 0}, a.Notified.unixMillis());
    // If binding failed, st keeps that error and run() is skipped; otherwise st takes the result
    // of run(). Returning here leaves the transaction without its commit.
    if (!st || !(st = save->run())) {
      return st;
    }
  }
  // Deletions follow the saves, so a key present in both lists ends up deleted.
  for (const std::string& key : w.remove) {
    remove->reset();
    auto st = remove->bindAll(std::string_view(key));
    if (!st || !(st = remove->run())) {
      return st;
    }
  }
  for (const alertEventRow& e : w.events) {
    event->reset();
    auto st = event->bindAll(e.Time.unixMillis(), std::string_view(e.OrgID),
                             std::string_view(e.Key), std::string_view(e.Status),
                             std::string_view(e.Name), std::string_view(e.Message));
    if (!st || !(st = event->run())) {
      return st;
    }
  }
  return tx->commit();
}

}  // namespace

bool DB::writeAlerts(const alertWrites& writes) {
  // An empty batch counts as written and does not reach writeBatch. False tells the caller that
  // the batch failed; the error itself goes to the log.
  if (writes.save.empty() && writes.remove.empty() && writes.events.empty()) {
    return true;
  }
  if (auto st = writeBatch([&](sqlite::Conn& conn) { return runAll(conn, writes); }); !st) {
    logf("alerts: %v", st.error());
    return false;
  }
  return true;
}

std::vector<alertState> DB::loadAlertRows() {
  std::vector<alertState> rows;
  auto conn = sql().acquire();
  if (!conn) {
    return rows;
  }
  auto q = (*conn)->prepare(
      "SELECT key, org_id, kind, name, message, since, fired, notified FROM alerts");
  if (!q) {
    return rows;
  }
  while (true) {
    auto more = q->step();
    // A failed step and the end of the rows are treated alike: the rows read so far are returned.
    if (!more || !*more) {
      return rows;
    }
    // Columns count from 0 in SELECT order, so this skips rows without a key or a since time.
    if (q->isNull(0) || q->isNull(5)) {
      continue;
    }
    rows.push_back(alertState{.Key = q->text(0),
                              .OrgID = q->text(1),
                              .Kind = q->text(2),
                              .Name = q->text(3),
                              .Message = q->text(4),
                              .Since = Time::fromUnixMillis(q->int64(5)),
                              .Fired = q->int64(6) == 1,
                              .Notified = Time::fromUnixMillis(q->int64(7))});
  }
}

std::vector<alertEvent> DB::queryAlertEvents(const std::string& orgID, int64_t limit) {
  std::vector<alertEvent> rows;
  auto conn = sql().acquire();
  if (!conn) {
    return rows;
  }
  // The limit applies after sorting: with ids 5, 6 and 7 and a limit of 2, the result is 7, then
  // 6. SQLite takes a negative limit as no limit.
  auto q = (*conn)->prepare(
      "SELECT id, ts, status, name, message FROM alert_events WHERE org_id = ? "
      "ORDER BY id DESC LIMIT ?");
  if (!q || !q->bindAll(std::string_view(orgID), limit)) {
    return rows;
  }
  while (true) {
    auto more = q->step();
    if (!more || !*more) {
      return rows;
    }
    rows.push_back(alertEvent{.ID = q->int64(0),
                              .Time = Time::fromUnixMillis(q->int64(1)),
                              .Status = q->text(2),
                              .Name = q->text(3),
                              .Message = q->text(4)});
  }
}

}  // namespace lf
