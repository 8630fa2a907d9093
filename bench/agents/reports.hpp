#pragma once
// Agents' reports on their schedule: each of n agents posts once every period, at its own
// 1/n slot of it, over a pool of kept-alive loopback connections. A report's latency runs from
// the moment it was due to its answer, so time spent waiting for a free connection behind a
// slow server counts too. postReports blocks
// until the load is over.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace lf::bench {

struct ReportResults {
  std::vector<double> latencyMs;
  // Of each latency, in order: when it was due and whose report it was (index in requests).
  std::vector<std::chrono::steady_clock::time_point> dueAt;
  std::vector<size_t> agent;
  int64_t failures = 0;             // answers other than 200, and connections lost
  std::map<int, int64_t> failedBy;  // those by status; 0 for a lost connection
  double seconds = 0;               // how long the load ran
};

// Each request is a complete HTTP text (see postRequest).
ReportResults postReports(uint16_t port, const std::vector<std::string>& requests,
                          std::chrono::milliseconds period, std::chrono::milliseconds duration,
                          size_t connections);

}  // namespace lf::bench
