/*
 * Runs two threads that share their state under mu_ and one condition variable, changed_. The poll
 * thread fetches a document, hands it to the role's apply, then stores the new version and asks
 * for a report. The report thread wakes for that or for its interval, posts what the role's report
 * gives and raises reported_ once the server answers 200. Each thread has its own client, so a
 * parked poll does not hold up a report. stop() sets the flag, aborts both clients and joins both
 * threads.
 */
#include "standins/agent_loop.hpp"

#include <algorithm>
#include <utility>

#include "base/crypto.hpp"
#include "base/format.hpp"

namespace lf::standins {

namespace {

// The start of an answer's body, enough to tell what went wrong.
std::string excerpt(const std::string& body) { return body.substr(0, 200); }

}  // namespace

std::string newPublicKey() { return base64Encode(randomBytes(32)); }

AgentLoop::AgentLoop(AgentOptions options, AgentRole role)
    : options_(std::move(options)), role_(std::move(role)) {}

AgentLoop::~AgentLoop() { stop(); }

void AgentLoop::start() {
  poller_ = std::thread([this] { pollLoop(); });
  reporter_ = std::thread([this] { reportLoop(); });
}

void AgentLoop::stop() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  // An aborted send comes back as an error, and pause() then sees stopping_ and returns false,
  // which ends the loop.
  changed_.notifyAll();
  pollClient_.abort();
  reportClient_.abort();
  // Not joinable when start() never ran or an earlier stop() has joined it, so the destructor may
  // follow an explicit stop().
  if (poller_.joinable()) {
    poller_.join();
  }
  if (reporter_.joinable()) {
    reporter_.join();
  }
}

int64_t AgentLoop::version() const {
  MutexLock lock(mu_);
  return version_;
}

bool AgentLoop::waitVersion(int64_t atLeast, std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  return changed_.waitFor(mu_, timeout, [&]() REQUIRES(mu_) { return version_ >= atLeast; });
}

bool AgentLoop::waitReported(int64_t atLeast, std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  // reported_ starts at -1, so waiting for 0 still needs one accepted report, while waitVersion(0)
  // is true at once.
  return changed_.waitFor(mu_, timeout, [&]() REQUIRES(mu_) { return reported_ >= atLeast; });
}

std::string AgentLoop::lastError() const {
  MutexLock lock(mu_);
  return lastError_;
}

int64_t AgentLoop::documents() const {
  MutexLock lock(mu_);
  return documents_;
}

int64_t AgentLoop::unchanged() const {
  MutexLock lock(mu_);
  return unchanged_;
}

bool AgentLoop::pause() {
  MutexLock lock(mu_);
  // The condition looks at stopping_ alone, so a notify for a new document does not cut the pause
  // short.
  changed_.waitFor(mu_, options_.retryAfter, [&]() REQUIRES(mu_) { return stopping_; });
  return !stopping_;
}

void AgentLoop::noteError(std::string what) {
  MutexLock lock(mu_);
  lastError_ = std::move(what);
}

void AgentLoop::pollLoop() {
  for (;;) {
    Call call{"GET",
              options_.server + role_.configPath + "?v=" + std::to_string(version()),
              {bearerHeader(options_.token)},
              "",
              options_.pollTimeout};
    auto answer = pollClient_.send(call);
    // No pause here: the server has already held the poll for its own wait.
    if (answer && answer->status == 204) {
      MutexLock lock(mu_);
      ++unchanged_;
      continue;
    }
    Result<int64_t> applied = fail("");
    if (!answer) {
      applied = fail(answer.error());
    } else if (answer->status != 200) {
      applied = fail(format("GET %s answered %d: %s", role_.configPath, answer->status,
                            excerpt(answer->body)));
    } else {
      applied = role_.apply(answer->body);
    }
    if (!applied) {
      noteError(applied.error().message());
      // version_ is left as it was, so the next poll asks for the same document again.
      if (!pause()) {
        return;
      }
      continue;
    }
    {
      // The agent's own state already holds the document, so a report made from here on
      // reflects at least this version.
      MutexLock lock(mu_);
      version_ = *applied;
      ++documents_;
      reportWanted_ = true;
    }
    changed_.notifyAll();
  }
}

void AgentLoop::reportLoop() {
  for (;;) {
    int64_t version = 0;
    {
      MutexLock lock(mu_);
      changed_.waitFor(mu_, options_.reportEvery,
                       [&]() REQUIRES(mu_) { return stopping_ || reportWanted_; });
      if (stopping_) {
        return;
      }
      // Cleared before the report is built: a document applied while the post is under way sets
      // the flag again and gets a report of its own. Reading version_ first also means the report
      // can be newer than the version credited to it, but not older.
      reportWanted_ = false;
      version = version_;
    }
    Call call{"POST",
              options_.server + role_.reportPath,
              {bearerHeader(options_.token), {"Content-Type", "application/json"}},
              role_.report(),
              std::chrono::seconds(10)};
    auto answer = reportClient_.send(call);
    if (answer && answer->status == 200) {
      {
        MutexLock lock(mu_);
        reported_ = std::max(reported_, version);
      }
      changed_.notifyAll();
      continue;
    }
    noteError(answer ? format("POST %s answered %d: %s", role_.reportPath, answer->status,
                              excerpt(answer->body))
                     : answer.error().message());
    if (!pause()) {
      return;
    }
    MutexLock lock(mu_);
    // Makes the next round post right after the retry pause instead of waiting out reportEvery.
    reportWanted_ = true;
  }
}

}  // namespace lf::standins
