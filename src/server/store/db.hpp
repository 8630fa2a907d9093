#pragma once
// The store: one SQLite file holding the configuration as one JSON row per record (written by
// differences), plus the log, traffic, alert and DMARC tables that their features query
// directly. `load`, the persists and `revert` serialise on the store's own lock, always taken
// after the server's mu. Reads of the other tables use `sql()` from any thread; every write
// goes through the write gate (`writeBatch`), where state saves come first.

#include <atomic>
#include <cstdint>
#include <functional>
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
#include "server/store/rowcache.hpp"
#include "server/store/writegate.hpp"

namespace lf {

struct state;
struct RowChange;  // one row a save writes (db.cpp)

class DB {
 public:
  static Result<std::unique_ptr<DB>> openDB(const std::string& path, secretbox::Box box);

  // Fills an empty state; true when the entities table held at least one row of any kind.
  Result<bool> load(state& st) EXCLUDES(mu_);
  // Writes the differences between the state and what was last written, in one transaction.
  // Waits for no log or traffic write but the one batch that holds the gate when it begins.
  // On failure nothing is written and what the store remembers writing stays as it was.
  Status persist(const state& st) EXCLUDES(mu_);
  // The same for the touched records alone, on the caller's word that no other record differs
  // from what was last written: its cost follows what was touched, not the size of the state.
  // A touched record gone from the state or new to a list, or a new version, makes it a full
  // persist, so removals, insertions into lists and versions are always written as persist
  // writes them.
  Status persistTouched(const state& st, const TouchedRows& touched) EXCLUDES(mu_);
  // Writes the LastSeen of the marked agents into their rows as last written, so that no
  // configuration that is not yet on disk goes with it and nothing older is written over
  // something newer: an agent gone meanwhile, or whose row already has that time or a later
  // one, is left as it is. Needs no lock of the server.
  Status persistSeen(const SeenBatch& batch) EXCLUDES(mu_);
  // Puts the marks of each kind in the order of their rows' places, so that a slice of them
  // touches few pages of the file.
  void orderByPlace(SeenBatch& batch) EXCLUDES(mu_);
  // Puts the state back to exactly what was last written or loaded: every record, each list
  // in its stored order, and the version. After a failed persist the state is then as if the
  // change had never been made.
  void revert(state& st) EXCLUDES(mu_);
  // Opens the sealed fields of every record of a state read from elsewhere (the legacy state
  // file); an error names the first record that does not open by kind and id.
  Status unsealAll(state& st) const;

  // Runs one write batch on a connection while holding the write gate. Every write outside
  // persist goes through here; a state save may wait for the batch, so keep it short. Then,
  // while no writer can add to it, the write-ahead log is emptied once it is past its limit.
  Status writeBatch(const std::function<Status(sqlite::Conn&)>& batch);

  void addAudit(Time t, std::string_view orgID, std::string_view actor, std::string_view action,
                std::string_view detail);
  // Writes the whole list in one transaction; the first failing insert rolls all of it back.
  Status addAccess(std::span<const model::LogEntry> entries);
  // Removes rows older than their retention, in bounded batches that let state saves in
  // between, until done or until `stopping` answers true. Each table stands on its own;
  // errors end that table's purge and are otherwise ignored.
  void purge(int64_t accessDays, int64_t auditDays, const std::function<bool()>& stopping);

  // Copies what the write-ahead log holds into the database file, beside the saves: it
  // waits for none and none waits for it. No connection does this by itself after a commit,
  // so the server runs it every second. A log that sustained writes kept from restarting and
  // that grew past sqlite::Pool::kLogSizeLimit is then emptied at the write gate, so that it
  // stays within twice that limit plus one batch while no reader holds a snapshot for longer
  // than a second.
  void checkpoint();

  sqlite::Pool& sql() { return *pool_; }
  void close();
  // Write transactions begun by persist so far (a save without changes begins none).
  uint64_t transactions() const EXCLUDES(mu_);

 private:
  DB(std::unique_ptr<sqlite::Pool> pool, secretbox::Box box, std::string logPath)
      : pool_(std::move(pool)), box_(std::move(box)), logPath_(std::move(logPath)) {}

  using Removals = std::vector<std::pair<std::string, std::string>>;  // kind, id

  void rebuildCacheLocked(const state& st) REQUIRES(mu_);
  Status persistLocked(const state& st) REQUIRES(mu_);
  // Writes the rows and the version in one transaction and then remembers them.
  Status commitLocked(std::vector<RowChange>& changes, const Removals& removals, int64_t version)
      REQUIRES(mu_);
  void purgeIndexed(std::string_view table, std::string_view column, int64_t before,
                    const std::function<bool()>& stopping);
  void purgeScanned(std::string_view table, std::string_view column, int64_t before,
                    const std::function<bool()>& stopping);
  // Empties the write-ahead log when it is past its limit; the caller holds the write gate.
  void cutLogAtGate(sqlite::Conn& conn);

  std::unique_ptr<sqlite::Pool> pool_;
  secretbox::Box box_;
  const std::string logPath_;  // the write-ahead log beside the database file
  // After readers kept the log from being emptied, the next try waits until this instant
  // (steady clock, nanoseconds), so that writers do not each wait for them in turn.
  std::atomic<int64_t> nextCut_{0};
  WriteGate gate_;
  mutable Mutex mu_;
  RowCache cache_ GUARDED_BY(mu_);
  // The version last written or read; none before the first load or persist.
  std::optional<int64_t> version_ GUARDED_BY(mu_);
  uint64_t pass_ GUARDED_BY(mu_) = 0;
  uint64_t transactions_ GUARDED_BY(mu_) = 0;
};

}  // namespace lf
