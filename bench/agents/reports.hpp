#pragma once
// Agents' reports on their schedule: agent i of n posts at i/n of the period and then once
// every period, over a pool of kept-alive loopback connections. A report's latency runs from
// the moment it was due to its answer, so time spent waiting for a free connection behind a
// slow server counts too. run() blocks; the results are read after it returns.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace lf::bench {

struct ReportResults {
  std::vector<double> latencyMs;
  int64_t failures = 0;  // answers other than 200, and connections lost
  double seconds = 0;    // how long the load ran
};

// Each request is a complete HTTP text (see postRequest).
ReportResults postReports(uint16_t port, const std::vector<std::string>& requests,
                          std::chrono::milliseconds period, std::chrono::milliseconds duration,
                          size_t connections);

}  // namespace lf::bench
