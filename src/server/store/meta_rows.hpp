#pragma once
// Numbers kept in the configuration file's meta table: the version, the revision and the
// oldest revision whose removals are still recorded.

#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "base/sqlite/sqlite.hpp"

namespace lf {

// The number under the key; 0 when missing or not a number.
Result<int64_t> metaNumber(sqlite::Conn& conn, std::string_view key);
Status setMeta(sqlite::Conn& conn, std::string_view key, int64_t value);

}  // namespace lf
