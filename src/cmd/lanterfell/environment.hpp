#pragma once
// The environment variables the executable reads, each with what it does: the one list that
// `-h` prints and every read goes through, so no variable is read that the help does not name.
// Read-only; safe from any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace lf::cmd {

struct EnvVar {
  std::string_view name;
  std::string_view meaning;
};

// Every variable, in the order the help lists them.
std::span<const EnvVar> environmentVariables();

// The variable's value, empty when unset. Ends the process when the name is not in the list: a
// read the help would not tell anybody about.
std::string env(std::string_view name);
// The value, or the fallback when it is unset or empty.
std::string envOr(std::string_view name, std::string fallback);
// A decimal integer; text that is no number counts as 0.
int64_t envInt(std::string_view name);

// The help's part on the environment, to follow the flags' usage.
std::string environmentUsage();

}  // namespace lf::cmd
