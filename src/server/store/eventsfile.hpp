#pragma once
// The events file's tables, and the one-time move of the event rows that an older store kept
// in the configuration file.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/sqlite/sqlite.hpp"

namespace lf {

// Every statement leaves an existing events file unchanged.
extern const std::string_view kEventsSchema;

// Moves every row of the configuration file's event tables into the events file, a bounded
// batch per transaction, and drops each table once it is empty. A move cut short (a crash, a
// full disk) goes on at the next start: rows keep their keys, so a row found in both files is
// not copied twice. Runs at start, before anything else uses either file.
Status moveOldEventRows(sqlite::Pool& events, const std::string& configPath);

}  // namespace lf
