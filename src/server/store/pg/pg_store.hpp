#pragma once
// The configuration store on PostgreSQL, shared by every replica of the server: one row per
// record (kind, id, data, the revision that last wrote it, and its place, so that lists come
// back in the order their rows were first stored), a record of each removal, and one head row
// with the revision and the version. A change is written in the write turn: a transaction that
// holds the head row's lock from the start, so that no two replicas write at once and each
// first reads what the others committed. Every commit nudges the other replicas (NOTIFY with
// the revision); they follow with `waitForOthers`.
//
// Lock order: the write turn, then the server's mu, then the store's own lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "base/mutex.hpp"
#include "base/pg/listener.hpp"
#include "base/pg/pg.hpp"
#include "lib/secretbox/secretbox.hpp"
#include "server/store/config_rows.hpp"
#include "server/store/config_store.hpp"

namespace lf {

// The channel every replica listens on.
inline constexpr std::string_view kConfigChannel = "config_changes";

class PgConfigStore final : public ConfigStore {
 public:
  // Connects and creates the tables when missing; fails when the database cannot be reached.
  static Result<std::unique_ptr<PgConfigStore>> open(const std::string& url, secretbox::Box box);

  Result<bool> load(state& st) override EXCLUDES(mu_, readMu_);
  Status persist(const state& st) override EXCLUDES(mu_);
  Status persistTouched(const state& st, const TouchedRows& touched) override EXCLUDES(mu_);
  Status persistSeen(const SeenBatch& batch) override EXCLUDES(mu_);
  void revert(state& st) override EXCLUDES(mu_);
  int64_t revision() const override EXCLUDES(mu_);
  Result<ConfigChanges> changesSince(int64_t revision) override EXCLUDES(readMu_);
  void orderByPlace(SeenBatch& batch) override EXCLUDES(mu_);
  // Each batch in a transaction of its own that holds the head row's lock, as a writer does.
  void purgeRemovals(Time before, const std::function<bool()>& stopping) override;
  Status unsealAll(state& st) const override;
  uint64_t transactions() const override EXCLUDES(mu_);

  Status beginWrite() override EXCLUDES(turnMu_, mu_);
  Result<bool> catchUp(state& st) override EXCLUDES(mu_);
  void endWrite() override EXCLUDES(turnMu_);
  bool shared() const override { return true; }
  // Listens on a connection of its own, and reads the head row at a nudge, after a
  // reconnection and at least every few seconds. Used by one thread.
  Result<bool> waitForOthers(std::chrono::milliseconds timeout) override EXCLUDES(readMu_, mu_);
  bool othersWrote() override EXCLUDES(readMu_, mu_);

  void checkMarks(bool on) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    rows_.checkMarks(on);
  }

 private:
  PgConfigStore(std::string url, secretbox::Box box, pg::Conn reader, int64_t revision);

  // Refuses, in the log as well, a persist outside the caller's write turn, even one that
  // finds nothing to write.
  Status inTurn() const;
  // The turn's transaction with the head row locked; when a commit of this turn already ended
  // the first one, a new one that finds no other writer came in between.
  Status turnTransaction() REQUIRES(mu_);
  // Begins the turn's transaction with the head row locked; gives the stored revision.
  Result<int64_t> lockHead();
  Status commitLocked(RowDiff& diff) REQUIRES(mu_);
  Result<int64_t> storedRevision() EXCLUDES(readMu_);

  const std::string url_;
  const secretbox::Box box_;

  // The write turn of this process: one holder at a time, who alone uses writer_, tx_,
  // pending_ and turnError_.
  Mutex turnMu_;
  CondVar turnFree_;
  bool turnTaken_ GUARDED_BY(turnMu_) = false;
  std::atomic<std::thread::id> holder_;
  pg::Conn writer_;
  std::optional<pg::Tx> tx_;
  std::optional<ConfigChanges> pending_;  // read by beginWrite, applied by catchUp
  Status turnError_;                      // why the turn's persists refuse

  mutable Mutex mu_;
  ConfigRows rows_ GUARDED_BY(mu_);
  int64_t revision_ GUARDED_BY(mu_);
  uint64_t transactions_ GUARDED_BY(mu_) = 0;

  Mutex readMu_;
  pg::Conn reader_ GUARDED_BY(readMu_);

  // The follower's, used by the one thread that calls waitForOthers.
  pg::Listener listener_;
  std::chrono::steady_clock::time_point nextLook_{};
  bool toldDeaf_ = false;
};

}  // namespace lf
