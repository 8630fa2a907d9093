#include "base/pg/listener.hpp"

#include "base/crypto.hpp"

namespace lf::pg {

namespace {
// How long a fresh connection waits for its own nudge before it gives up on hearing any.
constexpr std::chrono::milliseconds kProbeWait{2000};
}  // namespace

Status Listener::connect() {
  connected_ = false;
  auto c = Conn::open(url_);
  if (!c) {
    return fail(c.error());
  }
  conn_ = std::move(*c);
  if (auto st = conn_.script("LISTEN " + quoteName(channel_)); !st) {
    return st;
  }
  probe_ = "probe " + randHex(8);
  if (auto st = conn_.exec("SELECT pg_notify($1, $2)", {channel_, probe_}); !st) {
    return fail(st.error());
  }
  hearsItself_ = false;
  auto deadline = std::chrono::steady_clock::now() + kProbeWait;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto n = conn_.nextNotification(left);
    if (!n) {
      return fail(n.error());
    }
    if (!n->has_value()) {
      break;
    }
    if ((*n)->payload == probe_) {
      hearsItself_ = true;
      break;
    }
  }
  connected_ = true;
  // Whatever was nudged while there was no connection is unknown, so the first answer after a
  // connection is a nudge of its own; nudges met while waiting for the probe fold into it.
  caughtUp_ = false;
  return {};
}

Result<std::optional<std::string>> Listener::next(std::chrono::milliseconds timeout) {
  if (!connected_ || !conn_.healthy()) {
    if (auto st = connect(); !st) {
      return fail(st.error());
    }
  }
  if (!caughtUp_) {
    caughtUp_ = true;
    return std::optional<std::string>("");
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto n = conn_.nextNotification(std::max(left, std::chrono::milliseconds(0)));
    if (!n) {
      connected_ = false;
      return fail(n.error());
    }
    if (!n->has_value()) {
      return std::optional<std::string>();
    }
    if ((*n)->payload != probe_) {
      return std::optional<std::string>((*n)->payload);
    }
  }
}

}  // namespace lf::pg
