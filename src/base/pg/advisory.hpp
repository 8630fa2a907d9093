#pragma once
// A cluster-wide role held by one process at a time: a PostgreSQL session advisory lock on a
// connection of its own. The database ends the lock with the session, so when the holder dies
// or loses its connection another process can take the role at its next try. Used by one
// thread at a time.

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/pg/pg.hpp"

namespace lf::pg {

class AdvisoryRole {
 public:
  AdvisoryRole(std::string url, int64_t key) : url_(std::move(url)), key_(key) {}

  // True while this process holds the role: keeps it when its connection is still there,
  // otherwise (re)connects and tries to take it without waiting. An error means the database
  // could not be reached; the role is then not held.
  Result<bool> tryHold();
  // Gives the role up at once, for a clean shutdown.
  void release();

 private:
  std::string url_;
  int64_t key_;
  Conn conn_;
  bool held_ = false;
};

}  // namespace lf::pg
