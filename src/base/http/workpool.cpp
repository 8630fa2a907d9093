/*
 * Runs jobs on a fixed set of threads and shares those threads between clients. submit puts a job
 * in its client's own queue and lists the client in turns_; a thread in run takes the front
 * client, starts one of its jobs and may list it again at the back. One mutex guards this state
 * and is released while a job runs.
 */
#include "base/http/workpool.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace lf::http {

WorkPool::WorkPool(Limits limits) : limits_(limits) {
  size_t n = std::max<size_t>(1, limits_.threads);
  threads_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    threads_.emplace_back([this] { run(); });
  }
}

WorkPool::~WorkPool() { stop(); }

size_t WorkPool::runningLimit() const {
  return limits_.perClientRunning != 0 ? limits_.perClientRunning : threads_.size();
}

WorkPool::Admit WorkPool::submit(std::string_view client, Job job) {
  std::string key(client);
  MutexLock lock(mu_);
  auto it = clients_.find(key);
  // With 1 running and 3 queued allowed, a client holding four jobs has its fifth refused. A
  // perClientRunning of 0 switches off both limits.
  if (limits_.perClientRunning != 0 && it != clients_.end() &&
      it->second.running + it->second.waiting.size() >=
          limits_.perClientRunning + limits_.perClientQueued) {
    return Admit::ClientFull;
  }
  if (stopping_ || queued_ >= std::max<size_t>(1, limits_.queue)) {
    return Admit::PoolFull;
  }
  if (it == clients_.end()) {
    it = clients_.emplace(std::move(key), Client{}).first;
  }
  it->second.waiting.push_back(std::move(job));
  ++queued_;
  offerTurnLocked(it->first, it->second);
  return Admit::Accepted;
}

void WorkPool::offerTurnLocked(const std::string& key, Client& c) {
  // A client is listed at most once and only its turn takes a job, so run finds a waiting job for
  // every listed key.
  if (!c.inTurn && !c.waiting.empty() && c.running < runningLimit()) {
    c.inTurn = true;
    turns_.push_back(key);
    ready_.notifyOne();
  }
}

namespace {

// Jobs catch their own errors; this only keeps a thread from dying of one that did not.
void runJob(WorkPool::Job& job) {
  try {
    job();
  } catch (const std::exception& e) {
    logf("http: pool job: %s", e.what());
  } catch (...) {
    logf("http: pool job: unknown exception");
  }
  job = nullptr;  // what the job holds is released outside the lock
}

}  // namespace

void WorkPool::run() {
  MutexLock lock(mu_);
  for (;;) {
    ready_.wait(mu_, [this]() REQUIRES(mu_) { return stopping_ || !turns_.empty(); });
    if (stopping_) {
      return;
    }
    std::string key = std::move(turns_.front());
    turns_.pop_front();
    Client& c = clients_.at(key);
    c.inTurn = false;
    Job job = std::move(c.waiting.front());
    c.waiting.pop_front();
    --queued_;
    ++c.running;
    offerTurnLocked(key, c);  // its next job goes to the back of the line

    lock.unlock();
    runJob(job);
    lock.lock();

    // The record still exists, because its running count stayed above zero while the lock was
    // released.
    Client& after = clients_.at(key);
    --after.running;
    // A client at its running limit was not relisted when the job started, so it gets its turn
    // here.
    offerTurnLocked(key, after);
    if (after.running == 0 && after.waiting.empty()) {
      clients_.erase(key);
    }
  }
}

void WorkPool::stop() {
  {
    MutexLock lock(mu_);
    if (stopping_) {
      return;
    }
    stopping_ = true;
    ready_.notifyAll();
  }
  // Joined without the lock, which run needs to finish its current job. A job must not call stop,
  // as it would join its own thread.
  for (std::thread& t : threads_) {
    t.join();
  }
  std::unordered_map<std::string, Client> dropped;
  {
    MutexLock lock(mu_);
    dropped.swap(clients_);
    turns_.clear();
    queued_ = 0;
  }
}

}  // namespace lf::http
