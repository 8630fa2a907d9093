#pragma once
// A small pool of connections to one PostgreSQL database, for stores used from many threads:
// each call borrows one connection for its statements and gives it back. A connection found
// broken is dropped on return and a new one is opened at the next borrow, so a database that
// restarted is reached again without a restart of the server.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/mutex.hpp"
#include "base/pg/pg.hpp"

namespace lf::pg {

class ConnPool {
 public:
  // How long a borrow waits for a connection while all of them are out.
  static constexpr std::chrono::seconds kBorrowWait{5};

  // Opens the first connection at once, so that a wrong address fails here, and runs the
  // schema (statements separated by semicolons) on it.
  static Result<std::unique_ptr<ConnPool>> open(std::string url, size_t size,
                                                std::string_view schema = {});

  // One borrowed connection, given back when it goes.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Conn& operator*() { return conn_; }
    Conn* operator->() { return &conn_; }

   private:
    friend class ConnPool;
    Lease(ConnPool* pool, Conn conn) : pool_(pool), conn_(std::move(conn)) {}
    ConnPool* pool_;
    Conn conn_;
  };

  Result<Lease> borrow() EXCLUDES(mu_);

 private:
  ConnPool(std::string url, size_t size) : url_(std::move(url)), size_(size) {}
  void giveBack(Conn conn) EXCLUDES(mu_);

  const std::string url_;
  const size_t size_;
  Mutex mu_;
  CondVar freed_;
  std::vector<Conn> idle_ GUARDED_BY(mu_);
  size_t out_ GUARDED_BY(mu_) = 0;  // borrowed or being opened; with the idle ones at most size_
};

}  // namespace lf::pg
