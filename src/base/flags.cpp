/*
 * Keeps command-line flags in a map by name and fills them from the arguments. text and boolean
 * register a flag through define and return a pointer into its map entry, so callers read the
 * parsed value without a lookup. Definitions must come before parse, which rejects names not yet
 * in the map. Values are written one at a time, so flags set before an error keep their new
 * values, while rest_ changes only on success.
 */
#include "base/flags.hpp"

#include <cassert>
#include <optional>

#include "base/format.hpp"

namespace lf {

namespace {

std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == yes) {
      return true;
    }
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == no) {
      return false;
    }
  }
  return std::nullopt;
}

std::string indentHelp(std::string_view help) {
  std::string out;
  for (char c : help) {
    out += c;
    if (c == '\n') {
      out += "    \t";
    }
  }
  return out;
}

}  // namespace

FlagSet::Flag& FlagSet::define(const std::string& name, std::string help) {
  [[maybe_unused]] auto [it, added] = flags_.try_emplace(name);
  assert(added && "flag defined twice");
  it->second.help = std::move(help);
  return it->second;
}

std::string* FlagSet::text(const std::string& name, std::string value, std::string help) {
  Flag& f = define(name, std::move(help));
  f.defaultText = value.empty() ? "" : quote(value);
  f.text = std::move(value);
  return &f.text;
}

bool* FlagSet::boolean(const std::string& name, bool value, std::string help) {
  Flag& f = define(name, std::move(help));
  f.isBool = true;
  f.on = value;
  f.defaultText = value ? "true" : "";
  return &f.on;
}

Status FlagSet::set(const std::string& name, Flag& flag, std::string_view value) {
  if (!flag.isBool) {
    flag.text = value;
    return {};
  }
  std::optional<bool> b = parseBool(value);
  if (!b) {
    return fail(errorf("invalid boolean value %q for -%s", value, name));
  }
  flag.on = *b;
  return {};
}

Status FlagSet::parse(std::span<const std::string> args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" is too short to be a flag: it ends parsing and stays in rest_, whereas the "--"
    // below is skipped.
    if (arg.size() < 2 || arg[0] != '-') {
      break;
    }
    if (arg == "--") {
      ++i;
      break;
    }
    std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (body[0] == '-' || body[0] == '=') {
      return fail(errorf("bad flag syntax: %s", arg));
    }
    size_t eq = body.find('=');
    // Without '=', eq is npos and substr takes the whole body. Only the first '=' splits, so
    // "-x=a=b" gives the name "x" and the value "a=b".
    std::string name(body.substr(0, eq));
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Tested only after the lookup fails, so a program can define its own h or help.
      if (name == "h" || name == "help") {
        return fail(std::string(kHelpRequested));
      }
      return fail(errorf("flag provided but not defined: -%s", name));
    }
    Flag& flag = it->second;
    std::string_view value;
    if (eq != std::string_view::npos) {
      value = body.substr(eq + 1);
    } else if (flag.isBool) {
      // A yes/no flag does not take the next argument: in "-v false", v becomes true and "false"
      // ends the flags. Turning it off needs "-v=false".
      value = "true";
    } else if (i + 1 < args.size()) {
      // Taken as it is, even when it begins with '-'.
      value = args[++i];
    } else {
      return fail(errorf("flag needs an argument: -%s", name));
    }
    if (Status s = set(name, flag, value); !s) {
      return s;
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name + (flag.isBool ? "" : " string");
    // A one-letter yes/no flag fits on the same line as its help.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += indentHelp(flag.help);
    if (!flag.defaultText.empty()) {
      line += " (default " + flag.defaultText + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace lf
