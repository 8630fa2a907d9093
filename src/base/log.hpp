#pragma once
// The process log: one line per call on standard error, prefixed with the local date and time
// to the second ("2026/12/20 04:16:29 "). Safe to call from any thread. Never pass a secret.

#include <string_view>

#include "base/format.hpp"

namespace lf {

void logLine(std::string_view text);

template <class... A>
void logf(std::string_view pattern, const A&... args) {
  logLine(format(pattern, args...));
}

// Writes the line and ends the process with status 1 at once.
[[noreturn]] void fatal(std::string_view text);

}  // namespace lf
