#pragma once
// A stand-in for the site agent, for tests and benchmarks: it follows its configuration from
// the server (GET /site/config) and reports to it (POST /site/report) with its public key,
// the edges it would build tunnels to, and the services it was told it discovered. It builds
// no tunnels and runs no mail relays; it reports each relay of its document as not running,
// or with the run error relayError gives (empty: running), for tests that follow a relay.
// start() and stop() come from one controlling thread; the rest is thread-safe.

#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/mutex.hpp"
#include "lib/model/model.hpp"
#include "standins/agent_loop.hpp"

namespace lf::standins {

struct SiteAgentOptions {
  AgentOptions agent;
  // Reported as is; empty: a random key.
  std::string publicKey;
  std::vector<model::DiscoveredService> discovered;
  std::function<std::string(const model::MailSpec&)> relayError;
};

class SiteAgent {
 public:
  explicit SiteAgent(SiteAgentOptions options);
  ~SiteAgent();  // stops
  SiteAgent(const SiteAgent&) = delete;
  SiteAgent& operator=(const SiteAgent&) = delete;

  void start() { loop_.start(); }
  void stop() { loop_.stop(); }

  // Applies a document whole, as the poll loop does with each one.
  void apply(const model::SiteConfig& doc) EXCLUDES(mu_);
  // The document applied last.
  model::SiteConfig config() const EXCLUDES(mu_);
  // The report it would post now.
  model::SiteReport report() const EXCLUDES(mu_);
  const std::string& publicKey() const { return options_.publicKey; }
  // The update fields of the reports from now on.
  void setUpdate(AgentUpdate update) EXCLUDES(mu_);
  AgentLoop& loop() { return loop_; }

 private:
  Result<int64_t> applyBody(const std::string& body);

  const SiteAgentOptions options_;
  mutable Mutex mu_;
  model::SiteConfig doc_ GUARDED_BY(mu_);
  AgentUpdate update_ GUARDED_BY(mu_);
  AgentLoop loop_;  // last: its threads use the members above
};

}  // namespace lf::standins
