#include "base/pg/advisory.hpp"

namespace lf::pg {

Result<bool> AdvisoryRole::tryHold() {
  if (held_) {
    // A cheap round trip shows whether the session, and with it the lock, still exists.
    if (conn_.healthy() && conn_.exec("SELECT 1")) {
      return true;
    }
    held_ = false;
    conn_ = Conn();
  }
  if (!conn_.healthy()) {
    auto c = Conn::open(url_);
    if (!c) {
      return fail(c.error());
    }
    conn_ = std::move(*c);
  }
  auto rows = conn_.exec("SELECT pg_try_advisory_lock($1)", {key_});
  if (!rows) {
    conn_ = Conn();
    return fail(rows.error());
  }
  held_ = rows->text(0, 0) == "t";
  return held_;
}

void AdvisoryRole::release() {
  held_ = false;
  conn_ = Conn();
}

}  // namespace lf::pg
