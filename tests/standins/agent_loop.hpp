#pragma once
// What both stand-in agents do with the server: one thread long-polls the configuration with
// the version last applied ("?v="), hands each new document to the agent and polls again; a
// second thread posts the agent's report after every applied document and at a fixed interval.
// start() and stop() are called from one controlling thread; the queries from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/mutex.hpp"
#include "standins/client.hpp"

namespace lf::standins {

struct AgentOptions {
  std::string server;  // the server's base address, e.g. "http://127.0.0.1:8080"
  std::string token;
  std::chrono::milliseconds reportEvery = std::chrono::seconds(10);
  // Pause after a failed poll or report before the next try.
  std::chrono::milliseconds retryAfter{200};
  // Longer than the server's wait, so a poll ends with the server's 204 and not our time-out.
  std::chrono::milliseconds pollTimeout = std::chrono::seconds(60);
};

// The update fields of an agent's reports: the version it runs, whether it runs with
// auto-update, and the progress of the update request it works on. Tests change them to play an
// agent that updates itself.
struct AgentUpdate {
  std::string version = "standin";
  bool autoUpdate = false;
  std::string updateID;
  std::string updateMsg;
  std::string stage;
  int64_t pct = 0;
  std::vector<std::string> log;
};

template <class Report>
void putUpdate(Report& r, const AgentUpdate& u) {
  r.Version = u.version;
  r.AutoUpdate = u.autoUpdate;
  r.UpdateID = u.updateID;
  r.UpdateMsg = u.updateMsg;
  r.UpdateStage = u.stage;
  r.UpdatePct = u.pct;
  r.UpdateLog = u.log;
}

// The agent's half: the routes it uses and what it does with documents and reports.
struct AgentRole {
  std::string configPath;  // "/edge/config"
  std::string reportPath;  // "/edge/report"
  // Applies the body of a 200 answer whole; gives the document's version, or why it is refused.
  std::function<Result<int64_t>(const std::string& body)> apply;
  // The report body to post now.
  std::function<std::string()> report;
};

class AgentLoop {
 public:
  AgentLoop(AgentOptions options, AgentRole role);
  ~AgentLoop();  // stops
  AgentLoop(const AgentLoop&) = delete;
  AgentLoop& operator=(const AgentLoop&) = delete;

  void start();
  // Ends both loops at once (a parked poll is aborted) and joins them. Idempotent.
  void stop();

  // The version of the last applied document; 0 before the first.
  int64_t version() const EXCLUDES(mu_);
  // True once a document of at least this version is applied, false after the time-out.
  bool waitVersion(int64_t atLeast, std::chrono::milliseconds timeout) EXCLUDES(mu_);
  // True once the server accepted (200) a report made after a document of at least this
  // version was applied.
  bool waitReported(int64_t atLeast, std::chrono::milliseconds timeout) EXCLUDES(mu_);
  // The last thing that went wrong (poll, document or report), empty when nothing did.
  std::string lastError() const EXCLUDES(mu_);
  // Poll answers by kind, for tests: documents applied and "nothing changed" (204).
  int64_t documents() const EXCLUDES(mu_);
  int64_t unchanged() const EXCLUDES(mu_);

 private:
  void pollLoop();
  void reportLoop();
  // Sleeps for the retry pause unless stop() comes first; false when stopping.
  bool pause() EXCLUDES(mu_);
  void noteError(std::string what) EXCLUDES(mu_);

  const AgentOptions options_;
  const AgentRole role_;
  Client pollClient_;
  Client reportClient_;

  mutable Mutex mu_;
  CondVar changed_;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool reportWanted_ GUARDED_BY(mu_) = false;
  int64_t version_ GUARDED_BY(mu_) = 0;
  int64_t reported_ GUARDED_BY(mu_) = -1;
  int64_t documents_ GUARDED_BY(mu_) = 0;
  int64_t unchanged_ GUARDED_BY(mu_) = 0;
  std::string lastError_ GUARDED_BY(mu_);

  std::thread poller_;
  std::thread reporter_;
};

// A random WireGuard-style public key: 32 bytes in padded Base64.
std::string newPublicKey();

}  // namespace lf::standins
