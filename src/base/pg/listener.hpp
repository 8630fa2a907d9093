#pragma once
// Nudges between processes that share one database: a connection of its own that LISTENs on one
// channel and hands out what other connections NOTIFY there. A nudge only says "look again":
// nudges are lost while the connection is down, so the owner also looks on a timer. At each
// (re)connection the listener NOTIFYs itself once; a connection that never receives its own
// nudge (a pooler that does not keep LISTEN) is reported by `hearsItself`. Used by one thread.

#include <chrono>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/pg/pg.hpp"

namespace lf::pg {

class Listener {
 public:
  Listener(std::string url, std::string channel)
      : url_(std::move(url)), channel_(std::move(channel)) {}

  // Waits up to `timeout` for a nudge from another connection and returns its payload, or
  // nullopt after the time-out. Connects (again) first when needed, and the first call after
  // a connection returns "" at once: nudges sent while there was none are lost, so the owner
  // looks again. An error means the database could not be reached; the next call tries again.
  Result<std::optional<std::string>> next(std::chrono::milliseconds timeout);
  // After the last connection: false when the listener's own nudge did not come back within
  // `timeout` of the first call of `next`, which then relies on the owner's timer alone.
  bool hearsItself() const { return hearsItself_; }

 private:
  Status connect();

  std::string url_;
  std::string channel_;
  std::string probe_;  // the payload of the listener's own nudge on this connection
  Conn conn_;
  bool connected_ = false;
  bool caughtUp_ = false;  // the nudge that follows a connection was handed out
  bool hearsItself_ = false;
};

}  // namespace lf::pg
