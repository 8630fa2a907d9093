#pragma once
// A bounded pool of threads for one kind of slow work. Every job names the client it runs for;
// the pool may bound how many jobs of one client run and wait at once, and it serves clients in
// turn, so one client's flood waits behind its own jobs only. Safe to call from any thread.

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/mutex.hpp"

namespace lf::http {

class WorkPool {
 public:
  using Job = std::move_only_function<void()>;

  struct Limits {
    size_t threads = 1;
    size_t queue = 1;             // jobs accepted and not yet started, over all clients
    size_t perClientRunning = 0;  // 0: clients are not bounded one by one
    size_t perClientQueued = 0;
  };
  enum class Admit { Accepted, ClientFull, PoolFull };

  explicit WorkPool(Limits limits);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues the job unless the client or the pool has no room left; a refused job is dropped
  // without running.
  Admit submit(std::string_view client, Job job) EXCLUDES(mu_);
  // Drops the jobs still waiting and joins the threads once their current job is done.
  void stop() EXCLUDES(mu_);

 private:
  struct Client {
    size_t running = 0;
    std::deque<Job> waiting;
    bool inTurn = false;  // listed in turns_
  };

  void run() EXCLUDES(mu_);
  size_t runningLimit() const;
  // Lists the client for a turn when it has a job waiting and room to run it.
  void offerTurnLocked(const std::string& key, Client& c) REQUIRES(mu_);

  const Limits limits_;
  Mutex mu_;
  CondVar ready_;
  std::unordered_map<std::string, Client> clients_ GUARDED_BY(mu_);
  std::deque<std::string> turns_ GUARDED_BY(mu_);  // clients whose next job may start, in order
  size_t queued_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace lf::http
