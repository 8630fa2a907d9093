// The slow-work pool on its own: clients take turns, and each client's share and the pool's
// waiting room are bounded.

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/http/workpool.hpp"

namespace lf::http {
namespace {

using namespace std::chrono_literals;

// Jobs that record their order; the first one holds the pool's only thread until open().
struct Recorder {
  std::mutex mu;
  std::vector<std::string> order;
  std::promise<void> started;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<bool> first{true};

  WorkPool::Job job(std::string name) {
    return [this, name] {
      if (first.exchange(false)) {
        started.set_value();
        opened.wait();
      }
      std::lock_guard lock(mu);
      order.push_back(name);
    };
  }
  void open() { gate.set_value(); }
  std::vector<std::string> waitFor(size_t n) {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
      std::lock_guard lock(mu);
      if (order.size() >= n) {
        return order;
      }
    }
    std::lock_guard lock(mu);
    return order;
  }
};

TEST(WorkPool, ClientsTakeTurnsSoAFloodWaitsBehindItself) {
  WorkPool pool({1, 16, 1, 8});
  Recorder r;
  ASSERT_EQ(pool.submit("a", r.job("a1")), WorkPool::Admit::Accepted);
  r.started.get_future().wait();
  for (const char* name : {"a2", "a3", "a4"}) {
    ASSERT_EQ(pool.submit("a", r.job(name)), WorkPool::Admit::Accepted);
  }
  ASSERT_EQ(pool.submit("b", r.job("b1")), WorkPool::Admit::Accepted);
  r.open();
  EXPECT_EQ(r.waitFor(5), (std::vector<std::string>{"a1", "b1", "a2", "a3", "a4"}));
}

TEST(WorkPool, AClientsShareAndThePoolsWaitingRoomAreBounded) {
  WorkPool pool({1, 2, 1, 1});
  Recorder r;
  using enum WorkPool::Admit;
  ASSERT_EQ(pool.submit("a", r.job("a1")), Accepted);
  r.started.get_future().wait();
  EXPECT_EQ(pool.submit("a", r.job("a2")), Accepted);    // waits
  EXPECT_EQ(pool.submit("a", r.job("a3")), ClientFull);  // one running, one waiting already
  EXPECT_EQ(pool.submit("b", r.job("b1")), Accepted);    // waits: the room is now full
  EXPECT_EQ(pool.submit("c", r.job("c1")), PoolFull);
  r.open();
  EXPECT_EQ(r.waitFor(3), (std::vector<std::string>{"a1", "b1", "a2"}));
  EXPECT_EQ(pool.submit("a", r.job("a4")), Accepted);  // room again once they ran
  EXPECT_EQ(r.waitFor(4).size(), 4u);
}

}  // namespace
}  // namespace lf::http
