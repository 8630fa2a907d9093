#pragma once
// The boundary of the configuration store: the persisted records of the state, loaded at start,
// written by what changed, and read back as the changes since a revision. Every committed
// change raises the revision, announced to agents or not; the version is what agents see. Rows
// carry the revision that last wrote them, and a removal leaves a record of its own, so that
// another reader (a second backend, a replica) can follow the store by revisions.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "server/state/seen.hpp"
#include "server/state/touched.hpp"

namespace lf {

struct state;

// One row written since a revision, or the record of its removal.
struct ConfigChange {
  std::string kind;
  std::string id;
  int64_t revision = 0;  // of the commit that last wrote or removed it
  bool removed = false;
  std::string data;  // the row as stored, sealed fields sealed; empty when removed
};

struct ConfigChanges {
  int64_t revision = 0;  // what a reader that applied them has reached
  int64_t version = 0;
  std::vector<ConfigChange> changes;  // by revision, oldest first
};

class ConfigStore {
 public:
  virtual ~ConfigStore() = default;

  // Fills an empty state; true when the store held at least one row of any kind.
  virtual Result<bool> load(state& st) = 0;
  // Writes the differences between the state and what was last written, in one transaction.
  // On failure nothing is written and what the store remembers writing stays as it was.
  virtual Status persist(const state& st) = 0;
  // The same for the touched records alone, on the caller's word that no other record differs
  // from what was last written: its cost follows what was touched, not the size of the state.
  virtual Status persistTouched(const state& st, const TouchedRows& touched) = 0;
  // Writes the LastSeen of the marked agents into their rows as last written. The server uses
  // it on a store of its own only: replicas share last contact through the agent presence.
  virtual Status persistSeen(const SeenBatch& batch) = 0;
  // Puts the state back to exactly what was last written or loaded.
  virtual void revert(state& st) = 0;
  // The revision of the last commit; it survives a restart.
  virtual int64_t revision() const = 0;
  // Every row written and every removal after the revision, as of one snapshot. Fails when the
  // records of removals that old are no longer kept: that reader starts again from a load.
  virtual Result<ConfigChanges> changesSince(int64_t revision) = 0;
  // Puts the marks of each kind in the order in which the store keeps their rows, so that
  // persisting a slice of them writes rows that lie together.
  virtual void orderByPlace(SeenBatch& batch) = 0;
  // Forgets the records of removals made before `before`, oldest revisions first, a batch at a
  // time until none is left or `stopping` says so; changesSince then refuses a revision below
  // the last one forgotten.
  virtual void purgeRemovals(Time before, const std::function<bool()>& stopping) = 0;
  // Opens the sealed fields of every record of a state read from elsewhere (the legacy state
  // file); an error names the first record that does not open by kind and id.
  virtual Status unsealAll(state& st) const = 0;
  // Write transactions begun by the persists so far (a save without changes begins none).
  virtual uint64_t transactions() const = 0;

  // The write turn, for a store that other processes write too: taken before the server's mu
  // and never while holding it, it waits for every other writer of the store, in this process
  // and in others, and reads what they committed since this process's revision. The persists
  // of the turn commit while it is held; without it they refuse. A store only this process
  // writes needs none: these do nothing there. On failure the turn is still taken (end it
  // with endWrite) and its persists refuse with the reason.
  virtual Status beginWrite() { return {}; }
  // Under the server's mu, inside the turn: puts what beginWrite read into the state and the
  // store's own memory; true when records or the version came from elsewhere.
  virtual Result<bool> catchUp(state&) { return false; }
  virtual void endWrite() {}
  // True when other processes write this store: then they must be followed (waitForOthers).
  virtual bool shared() const { return false; }
  // Waits up to `timeout` for a sign that another process committed; true when the stored
  // revision is past this process's, so that a turn would bring something in.
  virtual Result<bool> waitForOthers(std::chrono::milliseconds) { return false; }
  // Looks once, without waiting, whether another process committed past this process's
  // revision; a failed look reads as no.
  virtual bool othersWrote() { return false; }
};

}  // namespace lf
