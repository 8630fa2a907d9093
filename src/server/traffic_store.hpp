#pragma once
// Recording traffic in the store's bucketed tables: per mapping and minute, per mapping and
// hour, and per mapping, hour and source address, each row only ever added to. Called by the
// edge report handler under the server's mu; the traffic queries read the same tables.

#include <cstdint>
#include <span>
#include <string_view>

#include "base/time.hpp"
#include "lib/model/agent_docs.hpp"
#include "server/db.hpp"

namespace lf {

// Adds one report's counts of the mapping at time t: two upserts and one per source, each a
// statement of its own; a failed statement is skipped (the totals in the state still count).
void addTrafficAt(DB& db, std::string_view mapping, int64_t conns, int64_t bytesIn,
                  int64_t bytesOut, std::span<const model::SourceStat> sources, Time t);
// The same at the current time.
void addTraffic(DB& db, std::string_view mapping, int64_t conns, int64_t bytesIn, int64_t bytesOut,
                std::span<const model::SourceStat> sources);

}  // namespace lf
