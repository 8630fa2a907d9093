#pragma once
// How a configuration change holds the server. When other replicas write the same store, a
// change must start from everything they committed and must not interleave with theirs:
// WriteTurn takes the store's write turn (waiting for every other writer, here and in other
// replicas) and WriteLock adds mu and brings in what the others committed meanwhile, so that
// the handler's checks read the current configuration and its save commits in the turn.
// The turn comes before mu and is never waited for while mu is held. On a store only this
// process writes, the turn is nothing and WriteLock is mu.

#include "server/core/server.hpp"

namespace lf {

class WriteTurn {
 public:
  explicit WriteTurn(ConfigStore& store) : store_(store) { (void)store_.beginWrite(); }
  ~WriteTurn() { store_.endWrite(); }
  WriteTurn(const WriteTurn&) = delete;
  WriteTurn& operator=(const WriteTurn&) = delete;

 private:
  ConfigStore& store_;
};

class SCOPED_CAPABILITY WriteLock {
 public:
  explicit WriteLock(Server& srv) ACQUIRE(srv.mu) : turn_(srv.config()), mu_(srv.mu) {
    mu_.lock();
    srv.catchUpLocked();
  }
  ~WriteLock() RELEASE() { mu_.unlock(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  WriteTurn turn_;  // released after mu
  Mutex& mu_;
};

}  // namespace lf
