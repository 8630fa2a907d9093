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
  size_t endSlot = SIZE_MAX;  // position among the woken waiters whose wait is still to end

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

  // A change's woken waiters have their waits ended a few at a time, so that other requests
  // on this thread are served between its answers rather than after all of them. The
  // connections it answered meanwhile read their next request only once it is done: their
  // next polls would otherwise come before the answers still due.
  std::vector<Waiter*> ending;
  size_t endingAt = 0;
  std::vector<boost::asio::steady_timer*> held;
  size_t heldAt = 0;
  bool releasing = false;  // held connections are being let go, a turn's worth at a time

  void add(Waiter* w, Waiter::Clock::time_point deadline);
  void wakeAbove(uint64_t version);
  void remove(Waiter* w);
  // True while the waits of a change are still being ended.
  bool waking() const { return !ending.empty(); }
  // Cancels the timer, which waits for nothing else, once the waits of the change are ended.
  void hold(boost::asio::steady_timer* until) { held.push_back(until); }

 private:
  void arm(Waiter::Clock::time_point at);
  void expire();
  void endSome();
  void releaseSome();
};

}  // namespace lf::http
