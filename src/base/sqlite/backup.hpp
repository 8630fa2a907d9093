#pragma once
// Online backup of a database file that another process may be writing: one consistent copy
// taken from a single read snapshot, so the writers go on while it is made. Safe to call from
// any thread; it opens connections of its own.

#include <string>

#include "base/error.hpp"

namespace lf::sqlite {

// Copies the database at `source` into `dest`. The copy is written beside `dest` under a
// temporary name with mode 0600, checked with SQLite's integrity check, flushed to disk and then
// renamed over `dest`, so `dest` is either the old file or a whole copy, never half of one.
Status backupDatabase(const std::string& source, const std::string& dest);

}  // namespace lf::sqlite
