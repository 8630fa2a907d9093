#pragma once
// Every agent's configuration long-poll at once, over raw loopback sockets: one connection per
// agent with its own token, polling again with the version of each document it receives, as
// an agent does. A few threads each own a share of the connections in an epoll set, so the
// process holds tens of thousands of polls. Between start() and stop() the counters may be
// read, and wake-ups timed, from one controlling thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace lf::bench {

struct PollingAgent {
  std::string configPath;  // "/edge/config" or "/site/config"
  std::string token;
};

using Clock = std::chrono::steady_clock;

class PollFleet {
 public:
  PollFleet(uint16_t port, std::vector<PollingAgent> agents, size_t threads);
  ~PollFleet();  // stops
  PollFleet(const PollFleet&) = delete;
  PollFleet& operator=(const PollFleet&) = delete;

  // Starts the threads; no agent connects before admit().
  void start();
  // Lets the first `count` agents connect (and keep polling); grows only.
  void admit(size_t count) { admitted_.store(count); }
  void stop();

  size_t size() const { return agents_.size(); }
  size_t admitted() const { return admitted_.load(); }
  // Polls sent and not yet answered.
  size_t waiting() const { return waiting_.load(); }
  // Agents that have received their first document.
  size_t ready() const { return ready_.load(); }
  int64_t documents() const { return documents_.load(); }
  int64_t unchanged() const { return unchanged_.load(); }
  // The highest version any agent has received.
  int64_t highest() const { return highest_.load(); }
  // Answers other than 200 and 204, and connections lost.
  int64_t failures() const { return failures_.load(); }

  // Times, for each agent, its first document of at least this version, counted from `since`.
  void expect(int64_t version, Clock::time_point since);
  // Agents that received such a document since the last expect().
  size_t reached() const { return reached_.load(); }
  // Their delays in milliseconds.
  std::vector<double> delaysMs() const;

 private:
  struct Conn;
  struct Shard;
  friend struct Shard;

  const uint16_t port_;
  const std::vector<PollingAgent> agents_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> admitted_{0};

  std::atomic<size_t> waiting_{0};
  std::atomic<size_t> ready_{0};
  std::atomic<int64_t> documents_{0};
  std::atomic<int64_t> unchanged_{0};
  std::atomic<int64_t> failures_{0};
  std::atomic<int64_t> highest_{0};

  // The timed wake-up: generation, version and start, published in that order.
  std::atomic<int64_t> target_{0};
  std::atomic<int64_t> sinceNs_{0};
  std::atomic<uint64_t> generation_{0};
  std::atomic<size_t> reached_{0};
};

// p in [0, 1] of the values (sorted in place), by the nearest-rank rule; 0 for none.
double percentile(std::vector<double>& values, double p);

}  // namespace lf::bench
