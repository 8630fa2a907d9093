#pragma once
// Internal to src/base/http: the per-I/O-thread list of parked long-poll waiters and their
// deadlines. A parked connection waits on one thing only (its socket becoming readable, or its
// own timer while a pipelined request sits in the socket); the lane ends that wait when the
// version rises above what the waiter has seen or when its deadline passes. One timer per
// lane serves every deadline. A lane and its waiters are touched only on its own io_context's
// thread, so a wake cannot fall between a waiter's check and the start of its wait.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

#include "base/http/wakehub.hpp"

namespace lf::http {

struct Waiter {
  using Clock = std::chrono::steady_clock;
  using Deadlines = std::multimap<Clock::time_point, Waiter*>;

  uint64_t seen = 0;
  bool woken = false;
  bool timedOut = false;
  // What the waiter waits on, cancelled to end its wait: the socket's readiness wait, or the
  // timer when set.
  boost::asio::ip::tcp::socket* socket = nullptr;
  boost::asio::steady_timer* timer = nullptr;
  size_t slot = 0;  // position in its lane's list, so leaving the list takes constant time
  Deadlines::iterator due;

  bool ended() const { return woken || timedOut; }
  void end();
};

struct WakeHub::Lane {
  WakeHub* hub = nullptr;
  boost::asio::io_context* ctx = nullptr;
  std::vector<Waiter*> waiters;
  Waiter::Deadlines deadlines;
  std::unique_ptr<boost::asio::steady_timer> timer;
  Waiter::Clock::time_point armedFor = Waiter::Clock::time_point::max();

  void add(Waiter* w, Waiter::Clock::time_point deadline);
  void wakeAbove(uint64_t version);
  void remove(Waiter* w);

 private:
  void arm(Waiter::Clock::time_point at);
  void expire();
};

}  // namespace lf::http
