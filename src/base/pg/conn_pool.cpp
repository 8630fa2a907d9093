/*
 * Lends out connections up to a fixed number. borrow reuses an idle connection or opens one, and
 * the Lease's destructor returns it through giveBack, which wakes one waiter. The pool must
 * outlive its leases, which point back to it.
 */
#include "base/pg/conn_pool.hpp"

namespace lf::pg {

Result<std::unique_ptr<ConnPool>> ConnPool::open(std::string url, size_t size,
                                                 std::string_view schema) {
  auto first = Conn::open(url);
  if (!first) {
    return fail(first.error());
  }
  if (!schema.empty()) {
    if (auto made = first->script(schema); !made) {
      return fail(made.error());
    }
  }
  std::unique_ptr<ConnPool> pool(new ConnPool(std::move(url), size < 1 ? 1 : size));
  MutexLock lock(pool->mu_);
  pool->idle_.push_back(std::move(*first));
  return pool;
}

// Clearing the source's pool_ keeps its destructor from giving back a second time.
ConnPool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)) {}

ConnPool::Lease::~Lease() {
  if (pool_ != nullptr) {
    pool_->giveBack(std::move(conn_));
  }
}

Result<ConnPool::Lease> ConnPool::borrow() {
  {
    MutexLock lock(mu_);
    if (!freed_.waitFor(mu_, kBorrowWait, [this]() REQUIRES(mu_) {
          return !idle_.empty() || out_ + idle_.size() < size_;
        })) {
      return fail("every connection to PostgreSQL is in use; try again");
    }
    // Takes the slot before the lock goes, so that borrowers connecting at the same time cannot
    // exceed size_; a failed open returns it.
    ++out_;
    if (!idle_.empty()) {
      Conn conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(conn));
    }
  }
  // Opened outside the lock: connecting takes a round trip or more.
  auto conn = Conn::open(url_);
  if (!conn) {
    MutexLock lock(mu_);
    --out_;
    freed_.notifyOne();
    return fail(conn.error());
  }
  return Lease(this, std::move(*conn));
}

void ConnPool::giveBack(Conn conn) {
  MutexLock lock(mu_);
  --out_;
  if (conn.healthy()) {
    idle_.push_back(std::move(conn));
  }
  // Even a dropped connection frees a slot for a new one.
  freed_.notifyOne();
}

}  // namespace lf::pg
