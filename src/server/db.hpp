#pragma once
// The store: one SQLite file holding the configuration as one JSON row per record (written by
// differences), plus the log, traffic, alert and DMARC tables that their features query
// directly. `load` and `persist` serialise on the store's own lock, always taken after the
// server's mu; the other tables are used through `sql()` from any thread.

#include <any>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.hpp"
#include "base/sqlite/sqlite.hpp"
#include "base/time.hpp"
#include "lib/model/logentry.hpp"
#include "lib/secretbox/secretbox.hpp"

namespace lf {

struct state;

class DB {
 public:
  static Result<std::unique_ptr<DB>> openDB(const std::string& path, secretbox::Box box);

  // Fills an empty state; true when the entities table held at least one row of any kind.
  Result<bool> load(state& st);
  // Writes the differences between the state and what was last written, in one transaction.
  Status persist(const state& st);

  void addAudit(Time t, std::string_view orgID, std::string_view actor, std::string_view action,
                std::string_view detail);
  // Writes the whole list in one transaction; the first failing insert rolls all of it back.
  Status addAccess(std::span<const model::LogEntry> entries);
  // Removes rows older than their retention; each statement stands on its own.
  void purge(int64_t accessDays, int64_t auditDays);

  sqlite::Pool& sql() { return *pool_; }
  void close();
  // Write transactions begun by persist so far (a save without changes begins none).
  uint64_t transactions() const;

 private:
  DB(std::unique_ptr<sqlite::Pool> pool, secretbox::Box box)
      : pool_(std::move(pool)), box_(std::move(box)) {}

  // The record last written or loaded, kept as a value: its plain JSON (sealed fields open)
  // is its encoding, and an unchanged record is recognised without encoding it again.
  struct Cached {
    std::any rec;
    uint64_t mark = 0;  // persist pass that last saw this row in the state
  };
  using KindCache = std::unordered_map<std::string, Cached>;

  void rebuildCacheLocked(const state& st);

  std::unique_ptr<sqlite::Pool> pool_;
  secretbox::Box box_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, KindCache> cache_;  // guarded by mu_: kind → id → row
  std::string ver_;                                   // guarded by mu_
  uint64_t pass_ = 0;                                 // guarded by mu_
  uint64_t transactions_ = 0;                         // guarded by mu_
};

}  // namespace lf
