#pragma once
// Settings-file reader: finds the file named on the command line and copies its KEY=value
// lines into the process environment without overriding variables that are already set.
// Load changes the process environment; call it at start-up, before other threads run.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lf::dotenv {

// The settings-file path named by "-env path" or "-env=path" (any number of leading dashes)
// among the arguments after the program name; the first match wins, else the fallback.
std::string ArgPath(std::span<const std::string> args, std::string_view fallback);

struct LoadResult {
  std::string path;  // the file that was read; empty when none was
  std::optional<Error> error;
};

// Reads the first of the non-empty paths whose file exists; missing files are skipped.
// A line of 1 MiB or more ends the reading with an error; keys set before it stay set.
LoadResult Load(std::span<const std::string> paths);

struct Line {
  std::string key;
  std::string value;
  bool ok = false;  // false when the line holds no assignment
};

// One line of the file: comments, "export " prefix, double quotes with escapes, single quotes
// taken literally, and " #" inline comments after unquoted values.
Line parseLine(std::string_view line);

}  // namespace lf::dotenv
