#pragma once
// One writer at a time for the store, state saves first. SQLite lets one connection write at a
// time and makes the others wait and retry; a state save that waited behind a long log write
// would hold every request that needs the server's lock. Here a save waits only for the batch
// that holds the gate when it arrives, never for batches that come after it, and other writers
// hold the gate for one bounded batch at a time. Safe from any thread.
//
// Lock order: the server's mu, then the store's lock, then the gate, then a pool connection;
// whoever holds the gate takes none of the locks before it.

#include <utility>

#include "base/mutex.hpp"

namespace lf {

class WriteGate {
 public:
  // The gate, held until the pass is destroyed.
  class Pass {
   public:
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_ != nullptr) {
        gate_->release();
      }
    }

   private:
    friend class WriteGate;
    explicit Pass(WriteGate* gate) : gate_(gate) {}
    WriteGate* gate_;
  };

  // Waits only for the current holder.
  Pass forSave() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++savesWaiting_;
    free_.wait(mu_, [this] {
      mu_.assertHeld();
      return !held_;
    });
    --savesWaiting_;
    held_ = true;
    return Pass(this);
  }

  // Waits for the current holder and for every save waiting.
  Pass forBatch() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    free_.wait(mu_, [this] {
      mu_.assertHeld();
      return !held_ && savesWaiting_ == 0;
    });
    held_ = true;
    return Pass(this);
  }

 private:
  void release() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      held_ = false;
    }
    free_.notifyAll();
  }

  Mutex mu_;
  CondVar free_;
  bool held_ GUARDED_BY(mu_) = false;
  int savesWaiting_ GUARDED_BY(mu_) = 0;
};

}  // namespace lf
