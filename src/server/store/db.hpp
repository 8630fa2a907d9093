#pragma once
// The store: two SQLite files. The configuration file holds one JSON row per record (written by
// differences); the events file beside it holds the log, traffic, alert and DMARC tables that
// their features query directly. SQLite lets one writer at a time into a file, so with the
// event tables apart no save waits behind a log batch. `load`, the persists and `revert`
// serialise on the store's own lock, always taken after the server's mu. Reads of the event
// tables use `sql()` from any thread; every write to them goes through `writeBatch`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/mutex.hpp"
#include "base/sqlite/sqlite.hpp"
#include "base/time.hpp"
#include "lib/model/logentry.hpp"
#include "lib/secretbox/secretbox.hpp"
#include "server/state/seen.hpp"
#include "server/state/touched.hpp"
#include "server/store/config_rows.hpp"
#include "server/store/config_store.hpp"
#include "server/store/store.hpp"
#include "server/store/writegate.hpp"

namespace lf {

struct state;

class DB final : public Store {
 public:
  // Opens (creating when missing) the configuration file at `path` and its events file; the
  // event rows an older store kept in the configuration file move to the events file first.
  // `busy` is how long a write waits for another process's lock on a file before it fails.
  static Result<std::unique_ptr<DB>> openDB(const std::string& path, secretbox::Box box,
                                            std::chrono::milliseconds busy = kDefaultStoreBusyTime);

  // Fills an empty state; true when the entities table held at least one row of any kind.
  Result<bool> load(state& st) override EXCLUDES(mu_);
  // Writes the differences between the state and what was last written, in one transaction.
  // Waits for no log or traffic write but the one batch that holds the gate when it begins.
  // On failure nothing is written and what the store remembers writing stays as it was.
  Status persist(const state& st) override EXCLUDES(mu_);
  // The same for the marked records alone, on the caller's word that no other record differs
  // from what was last written: its cost follows what was marked, not the size of the state.
  // Removals are written by their marks and new records of a list at their place, with the
  // version when it moved. Only a touched record gone from the state without a removal mark
  // makes it a full persist. With the check of the marks on, a full comparison runs beside it
  // and any row it would write differently refuses the save, naming the row.
  Status persistTouched(const state& st, const TouchedRows& touched) override EXCLUDES(mu_);
  // Writes the LastSeen of the marked agents into their rows as last written, so that no
  // configuration that is not yet on disk goes with it and nothing older is written over
  // something newer: an agent gone meanwhile, or whose row already has that time or a later
  // one, is left as it is. Needs no lock of the server.
  Status persistSeen(const SeenBatch& batch) override EXCLUDES(mu_);
  // Puts the marks of each kind in the order of their rows' places, so that a slice of them
  // touches few pages of the file.
  void orderByPlace(SeenBatch& batch) override EXCLUDES(mu_);
  // Puts the state back to exactly what was last written or loaded: every record, each list
  // in its stored order, and the version. After a failed persist the state is then as if the
  // change had never been made.
  void revert(state& st) override EXCLUDES(mu_);
  int64_t revision() const override EXCLUDES(mu_);
  // Reads one snapshot of the file; takes no lock of the server or of the store.
  Result<ConfigChanges> changesSince(int64_t revision) override;
  // Each batch under the configuration file's write gate.
  void purgeRemovals(Time before, const std::function<bool()>& stopping) override;
  // Makes every targeted save compare its marks with a full comparison (the test builds do).
  void checkMarks(bool on) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    rows_.checkMarks(on);
  }
  // Opens the sealed fields of every record of a state read from elsewhere (the legacy state
  // file); an error names the first record that does not open by kind and id.
  Status unsealAll(state& st) const override;

  // Runs one write batch on a connection to the events file while holding its write gate. Every
  // write to the event tables goes through here. Then, while no writer can add to it, that
  // file's write-ahead log is emptied once it is past its limit.
  Status writeBatch(const std::function<Status(sqlite::Conn&)>& batch);

  void addAudit(Time t, std::string_view orgID, std::string_view actor, std::string_view action,
                std::string_view detail) override;
  Status addAccess(std::span<const model::LogEntry> entries) override;
  // Each query borrows one connection of the events file's pool for its duration.
  Result<AccessPage> queryAccess(std::string_view orgID, const AccessQuery& q) override;
  Result<std::vector<AuditEntry>> queryAudit(std::string_view orgID, int64_t limit,
                                             int64_t before) override;
  void addTrafficAt(std::span<const TrafficRow> rows, Time t) override;
  Result<RecentTraffic> recentTraffic(std::string_view mapping, Time now) override;
  Result<int64_t> bytesSince(std::string_view mapping, int64_t hour) override;
  std::vector<TrafficPoint> trafficSeries(std::span<const std::string> mappings, TrafficUnit unit,
                                          int64_t n, Time now) override;
  std::vector<TrafficSource> topSources(std::span<const std::string> mappings, int64_t hours,
                                        int64_t limit, Time now) override;
  std::map<std::string, std::vector<int64_t>> trafficHistory(std::span<const std::string> mappings,
                                                             int64_t hours, Time now) override;
  bool writeAlerts(const alertWrites& writes) override;
  std::vector<alertState> loadAlertRows() override;
  std::vector<alertEvent> queryAlertEvents(const std::string& orgID, int64_t limit) override;
  Result<bool> addDMARC(std::string_view orgID, const dmarc::Report& r) override;
  std::vector<dmarc::Report> dmarcReports(std::string_view orgID, Time since) override;
  Result<int64_t> deleteDMARCDomain(std::string_view orgID, std::string_view domain) override;
  // Also removes the records of configuration removals older than 90 days.
  void purge(int64_t accessDays, int64_t auditDays, const std::function<bool()>& stopping) override;

  // Copies what each file's write-ahead log holds into the file, beside the saves: it
  // waits for none and none waits for it. No connection does this by itself after a commit,
  // so the server runs it every second. A log that sustained writes kept from restarting and
  // that grew past sqlite::Pool::kLogSizeLimit is then emptied at its file's write gate, so that
  // it stays within twice that limit plus one batch while no reader holds a snapshot for longer
  // than a second.
  void checkpoint() override;

  // The connections to the events file.
  sqlite::Pool& sql() { return *events_.pool; }
  void close() override;
  // Write transactions begun by persist so far (a save without changes begins none).
  uint64_t transactions() const override EXCLUDES(mu_);

 private:
  // One database file: its connections, its write-ahead log and its one writer at a time.
  struct File {
    File(std::unique_ptr<sqlite::Pool> p, std::string path)
        : pool(std::move(p)), logPath(std::move(path) + "-wal") {}
    std::unique_ptr<sqlite::Pool> pool;
    const std::string logPath;
    // After readers kept the log from being emptied, the next try waits until this instant
    // (steady clock, nanoseconds), so that writers do not each wait for them in turn.
    std::atomic<int64_t> nextCut{0};
    WriteGate gate;
  };

  DB(std::unique_ptr<sqlite::Pool> config, std::string configPath,
     std::unique_ptr<sqlite::Pool> events, std::string eventsPath, secretbox::Box box,
     int64_t revision)
      : config_(std::move(config), std::move(configPath)),
        events_(std::move(events), std::move(eventsPath)),
        box_(std::move(box)),
        rows_(box_),
        revision_(revision) {}

  // Writes the diff with the next revision in one transaction and then remembers it.
  Status commitLocked(RowDiff& diff) REQUIRES(mu_);
  void purgeIndexed(std::string_view table, std::string_view column, int64_t before,
                    const std::function<bool()>& stopping);
  void purgeScanned(std::string_view table, std::string_view column, int64_t before,
                    const std::function<bool()>& stopping);
  // Empties the file's write-ahead log when it is past its limit; the caller holds its gate.
  static void cutLogAtGate(File& file, sqlite::Conn& conn);
  static void checkpoint(File& file);

  File config_;
  File events_;
  secretbox::Box box_;
  mutable Mutex mu_;
  ConfigRows rows_ GUARDED_BY(mu_);
  int64_t revision_ GUARDED_BY(mu_);
  uint64_t transactions_ GUARDED_BY(mu_) = 0;
};

}  // namespace lf
