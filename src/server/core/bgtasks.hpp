#pragma once
// Background tasks that run for as long as they need, each on a thread of its own with a stop
// token: the periodic release check and a server update started by an administrator. A task
// may itself stop all of them (an update closes the server before it restarts), so stopping
// never waits for the calling thread's own task. Thread-safe.

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/mutex.hpp"

namespace lf {

class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  ~BackgroundTasks();  // stops and joins every task
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Starts the task; false, with nothing started, once stopAll has run.
  bool start(std::function<void(std::stop_token)> task) EXCLUDES(mu_);
  // Asks every task to stop and waits for each, except the caller's own, which is joined by
  // the destructor. Later starts are refused.
  void stopAll() EXCLUDES(mu_);

 private:
  Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> tasks_ GUARDED_BY(mu_);
};

}  // namespace lf
