#pragma once
// Internal to src/base/http: the time limits of one I/O thread's connections, kept without a
// timer each. A timer per read and write costs a timer-queue change, often a system call, and
// a cancelled handler on every request; here arming a limit stores a time and links the
// connection into its thread's list, and one sweep per tick closes every connection whose
// limit has passed, so a connection may outlive its limit by up to one tick. A connection
// without a limit (a parked long-poll) is not in the list and costs the sweep nothing; with
// none in the list the sweep sleeps.
// Everything here belongs to one I/O thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

namespace lf::http {

class Deadlines {
 public:
  using Clock = std::chrono::steady_clock;

  // One connection's limit, for the life of the connection.
  class Limit {
   public:
    Limit(Deadlines& owner, boost::asio::ip::tcp::socket& socket)
        : owner_(owner), socket_(socket) {}
    ~Limit() { never(); }
    Limit(const Limit&) = delete;
    Limit& operator=(const Limit&) = delete;

    // The socket is closed once `d` has passed, unless the limit is moved or lifted first.
    void after(std::chrono::milliseconds d);
    void never();

   private:
    friend class Deadlines;
    Deadlines& owner_;
    boost::asio::ip::tcp::socket& socket_;
    Clock::time_point at_{};
    bool armed_ = false;
    Limit* prev_ = nullptr;
    Limit* next_ = nullptr;
  };

  explicit Deadlines(std::chrono::milliseconds tick) : tick_(tick) {}
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;

  // Closes expired connections once a tick, until the thread's context ends.
  boost::asio::awaitable<void> sweep();

 private:
  void link(Limit* l);
  void unlink(Limit* l);
  void closeExpired(Clock::time_point now);

  std::chrono::milliseconds tick_;
  Limit* head_ = nullptr;
  boost::asio::steady_timer* idle_ = nullptr;  // the sweep's timer while it sleeps
};

}  // namespace lf::http
