#pragma once
// How long the event tables and the records of removals keep their rows, as every backend's
// purge applies it.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/time.hpp"

namespace lf {

// The rows of `table` whose `column` is below `before` have outlived their retention.
struct RetentionCut {
  std::string_view table;
  std::string_view column;
  int64_t before = 0;
};

// The cuts at `now`; access or audit days of 0 or less keep those logs whole.
std::vector<RetentionCut> retentionCuts(Time now, int64_t accessDays, int64_t auditDays);

// The records of configuration removals made before this have outlived theirs: a reader of the
// changes that was away longer loads the configuration whole.
Time removalsCut(Time now);

}  // namespace lf
