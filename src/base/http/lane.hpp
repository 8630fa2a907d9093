#pragma once
// Internal to src/base/http: the per-I/O-thread list of parked long-poll waiters.
// A lane and its waiters are touched only on its own io_context's thread.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <vector>

#include "base/http/wakehub.hpp"

namespace lf::http {

struct Waiter {
  uint64_t seen = 0;
  bool woken = false;
  boost::asio::steady_timer* timer = nullptr;
  size_t slot = 0;  // position in its lane's list, so leaving the list takes constant time
};

struct WakeHub::Lane {
  WakeHub* hub = nullptr;
  boost::asio::io_context* ctx = nullptr;
  std::vector<Waiter*> waiters;

  void add(Waiter* w);
  void wakeAbove(uint64_t version);
  void remove(Waiter* w);
};

}  // namespace lf::http
