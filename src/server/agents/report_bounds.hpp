#pragma once
// The limits an agent's report must keep before the server does any work on it. A report over
// one of them is refused whole, so what is stored per agent stays small whatever an agent
// sends: a few addresses and short texts in its record, and bounded entries in the in-memory
// tables. Pure functions, linear in the report.

#include <cstddef>

#include "lib/model/agent_docs.hpp"

namespace lf {

struct ReportLimits {
  static constexpr size_t kIPs = 64;                // public addresses of an edge
  static constexpr size_t kConnected = 1024;        // edges a site reports tunnels to
  static constexpr size_t kEntries = 16384;         // status, stats, mail check and relay entries
  static constexpr size_t kSources = 4096;          // source addresses over all stats of a report
  static constexpr size_t kContainers = 1000;       // containers of one machine
  static constexpr size_t kUpdateLines = 1000;      // update log lines of one report
  static constexpr size_t kShortText = 64;          // addresses, ids, versions, update stage
  static constexpr size_t kKeyText = 256;           // a WireGuard public key (44 characters)
  static constexpr size_t kMessage = 1024;          // update message, relay error text
  static constexpr size_t kStatusBytes = 8192;      // one mapping status, encoded
  static constexpr size_t kContainerBytes = 8192;   // one container, encoded
  static constexpr size_t kMailCheckBytes = 65536;  // one mail check, encoded
};

// True when the report keeps every limit and no traffic counter is below zero.
bool withinLimits(const model::EdgeReport& report);
bool withinLimits(const model::SiteReport& report);

}  // namespace lf
