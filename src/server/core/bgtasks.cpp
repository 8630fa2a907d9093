/*
 * Each task is kept as a thread paired with a flag it raises on finishing, which lets start sweep
 * ended threads out of the list.
 */
#include "server/core/bgtasks.hpp"

#include <utility>

#include "base/loopstep.hpp"

namespace lf {

BackgroundTasks::~BackgroundTasks() {
  stopAll();
  std::vector<Task> left;
  {
    MutexLock lock(mu_);
    left = std::move(tasks_);
  }
  // jthread's destructor joins.
}

bool BackgroundTasks::start(std::function<void(std::stop_token)> task) {
  MutexLock lock(mu_);
  if (stopped_) {
    return false;
  }
  // Finished tasks are joined here, so the list does not grow with every update.
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([task = std::move(task), done](std::stop_token stop) {
                          runStep("background task", [&] { task(std::move(stop)); });
                          done->store(true);
                        }),
                        done});
  return true;
}

void BackgroundTasks::stopAll() {
  // The joins run outside mu_, since a task still running may call start or stopAll and would
  // deadlock against them.
  std::vector<Task> running;
  {
    MutexLock lock(mu_);
    stopped_ = true;
    running = std::move(tasks_);
    tasks_.clear();
  }
  for (Task& t : running) {
    t.thread.request_stop();
  }
  for (Task& t : running) {
    if (t.thread.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself, and destroying the entry here would try to, so it goes back
      // on the list.
      MutexLock lock(mu_);
      tasks_.push_back(std::move(t));
    } else {
      t.thread.join();
    }
  }
}

}  // namespace lf
