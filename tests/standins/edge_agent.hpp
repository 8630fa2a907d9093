#pragma once
// A stand-in for the edge agent, for tests and benchmarks: it follows its configuration from
// the server (GET /edge/config), reports to it (POST /edge/report) and serves the plain-HTTP
// mappings of its document whose targets are on its own machine (its local sites, and with
// reachPeers its peer sites). It has no tunnels, certificates or public ports: each served
// mapping gets a loopback port of its own, and ports() tells tests where. Mappings it cannot serve
// are reported with the reason. start(), stop() and apply() come from one controlling thread; the
// rest is thread-safe.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/mutex.hpp"
#include "lib/model/model.hpp"
#include "standins/agent_loop.hpp"
#include "standins/served_mapping.hpp"

namespace lf::standins {

struct EdgeAgentOptions {
  AgentOptions agent;
  // The loopback port to serve a mapping on, in place of its public port; 0 picks a free one.
  // Unset: always a free one.
  std::function<uint16_t(const model::Mapping&)> portFor;
  // Reported as is; empty: a random key.
  std::string publicKey;
  // Whether targets on its peer sites are served too, as if their tunnels were up: the site
  // agents of a test run on this machine, so their loopback targets are reachable directly.
  bool reachPeers = false;
  // The sending check it reports for each mail relay of its document; unset: none.
  std::function<model::MailCheck(const model::MailPolicy&)> mailCheck;
};

class EdgeAgent {
 public:
  explicit EdgeAgent(EdgeAgentOptions options);
  ~EdgeAgent();  // stops
  EdgeAgent(const EdgeAgent&) = delete;
  EdgeAgent& operator=(const EdgeAgent&) = delete;

  // Starts polling and reporting.
  void start() { loop_.start(); }
  // Stops polling and reporting; the mappings stay served until destruction or the next apply.
  void stop() { loop_.stop(); }

  // Applies a document whole, as the poll loop does with each one: serves what it can, keeps
  // the port of a mapping it already serves, and stops serving every mapping left out.
  void apply(const model::EdgeConfig& doc) EXCLUDES(mu_);
  // The document applied last.
  model::EdgeConfig config() const EXCLUDES(mu_);
  // Mapping id → loopback port, for the mappings served now.
  std::map<std::string, uint16_t> ports() const EXCLUDES(mu_);
  // The report it would post now; takes the traffic counted since the previous one.
  model::EdgeReport report() EXCLUDES(mu_);
  // Its WireGuard public key as it reports it.
  const std::string& publicKey() const { return publicKey_; }
  // The update fields of the reports from now on.
  void setUpdate(AgentUpdate update) EXCLUDES(mu_);
  AgentLoop& loop() { return loop_; }

 private:
  Result<int64_t> applyBody(const std::string& body);
  // What a request of the mapping is handled with, or why the stand-in cannot serve it.
  Result<Serving> servingFor(const model::Mapping& m, const model::EdgeConfig& doc) const;

  const EdgeAgentOptions options_;
  const std::string publicKey_;
  const std::string sessionKey_;
  mutable Mutex mu_;
  std::map<std::string, std::unique_ptr<ServedMapping>> served_ GUARDED_BY(mu_);
  std::map<std::string, model::MappingStatus> status_ GUARDED_BY(mu_);
  model::EdgeConfig doc_ GUARDED_BY(mu_);
  AgentUpdate update_ GUARDED_BY(mu_);
  AgentLoop loop_;  // last: its threads use the members above
};

}  // namespace lf::standins
