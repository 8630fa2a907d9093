#pragma once
// Command-line flags in the single-dash style: "-name value", "-name=value", "--name", and a
// bare "-name" for yes/no flags. Parsing stops at the first non-flag argument or at "--".
// A FlagSet is used from one thread; the value pointers it hands out live as long as it does.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace lf {

// The message of the error `parse` returns for -h, -help or --help when no such flag is defined.
inline constexpr std::string_view kHelpRequested = "flag: help requested";

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Define a flag; the returned pointer holds the default until `parse` sets it.
  std::string* text(const std::string& name, std::string value, std::string help);
  bool* boolean(const std::string& name, bool value, std::string help);

  // Sets the flags found at the front of args. On an unknown flag or bad syntax the error's
  // message says what was wrong; for a request for help it is kHelpRequested.
  Status parse(std::span<const std::string> args);
  // The arguments left after the flags.
  const std::vector<std::string>& rest() const { return rest_; }

  // "Usage of <program>:" and one entry per flag, sorted by name, with its help and default.
  std::string usage() const;

 private:
  struct Flag {
    bool isBool = false;
    std::string text;
    bool on = false;
    std::string help;
    std::string defaultText;  // as written in the usage; empty or "false" is not shown
  };
  Flag& define(const std::string& name, std::string help);
  Status set(const std::string& name, Flag& flag, std::string_view value);

  std::string program_;
  std::map<std::string, Flag> flags_;  // map nodes are stable, so value pointers stay valid
  std::vector<std::string> rest_;
};

}  // namespace lf
