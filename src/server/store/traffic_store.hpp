#pragma once
// One report's traffic as the event store records it: per mapping and minute, per mapping and
// hour, and per mapping, hour and source address, each row only ever added to. The edge report
// handler writes it after it has released the server's mu, since the write may wait behind a
// log batch.

#include <cstdint>
#include <span>
#include <string_view>

#include "base/time.hpp"
#include "lib/model/agent_docs.hpp"

namespace lf {

// One mapping's counts of one report; both point into the report, which outlives the write.
struct TrafficRow {
  std::string_view mapping;
  const model::Stat* stat;
};

}  // namespace lf
