/*
 * Loading goes from Load, which opens the first file that exists, to readLines, which cuts it into
 * lines, then parseLine and apply, which hands the pair to setenv. Since existing variables are
 * kept, the first of two lines with the same key wins. ArgPath stands apart and only picks a path
 * from the arguments.
 */
#include "lib/dotenv/dotenv.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/format.hpp"

namespace lf::dotenv {

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kMaxLine = 1024 * 1024;

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) {
    return {};
  }
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

// The character an escape stands for, or 0 when the backslash is to stay as written.
char escaped(char c) {
  switch (c) {
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case '"':
      return '"';
    case '\\':
      return '\\';
    default:
      return 0;
  }
}

// Scans left to right and consumes both characters of a known escape, so an escaped backslash
// followed by n yields a backslash and an n, not a newline. An unknown escape keeps its backslash.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      if (char c = escaped(s[i + 1]); c != 0) {
        out += c;
        ++i;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string parseValue(std::string_view v) {
  if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'')) {
    // The last matching quote closes the value, so inner quotes survive and text after it is
    // dropped: "a" tail gives a. An opening quote with no partner leaves the value as written.
    size_t end = v.rfind(v[0]);
    if (end == 0) {
      return std::string(v);
    }
    std::string_view inner = v.substr(1, end - 1);
    return v[0] == '"' ? unescape(inner) : std::string(inner);
  }
  if (size_t comment = v.find(" #"); comment != std::string_view::npos) {
    v = trim(v.substr(0, comment));
  }
  return std::string(v);
}

// Does not look at ok: a line without an assignment arrives with an empty key, which setenv
// rejects, leaving the environment unchanged.
void apply(const Line& line) {
  // A NUL cannot be stored in the environment; such a line is not an assignment we can honour.
  if (line.key.find('\0') != std::string::npos || line.value.find('\0') != std::string::npos) {
    return;
  }
  // Overwrite flag 0: a variable that exists, even with an empty value, is left alone.
  setenv(line.key.c_str(), line.value.c_str(), 0);
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Reads the file line by line in 64 KiB chunks, applying each line as it completes.
std::optional<Error> readLines(std::FILE* f) {
  std::string line;
  auto chunk = std::make_unique<char[]>(kChunk);
  while (true) {
    size_t n = std::fread(chunk.get(), 1, kChunk, f);
    if (n == 0) {
      // A zero count means either end of file or a read failure; only ferror tells them apart.
      if (std::ferror(f) != 0) {
        return Error(std::strerror(errno));
      }
      break;
    }
    std::string_view data(chunk.get(), n);
    while (!data.empty()) {
      size_t nl = data.find('\n');
      // Without a newline this takes the rest of the chunk, and line carries the partial text into
      // the next read.
      line.append(data.substr(0, nl));
      // Checked after each append, so line stays below kMaxLine plus kChunk even when no newline
      // ever comes.
      if (line.size() >= kMaxLine) {
        return Error("line too long");
      }
      if (nl == std::string_view::npos) {
        break;
      }
      apply(parseLine(line));
      line.clear();
      data.remove_prefix(nl + 1);
    }
  }
  // The last line may lack a newline.
  if (!line.empty()) {
    apply(parseLine(line));
  }
  return std::nullopt;
}

}  // namespace

std::string ArgPath(std::span<const std::string> args, std::string_view fallback) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    // An argument that is empty or all dashes gives npos, which min clamps to the full length.
    name.remove_prefix(std::min(name.find_first_not_of('-'), name.size()));
    if (name == "env" && i + 1 < args.size()) {
      return args[i + 1];
    }
    if (name.starts_with("env=")) {
      return std::string(name.substr(4));
    }
  }
  return std::string(fallback);
}

LoadResult Load(std::span<const std::string> paths) {
  for (const std::string& path : paths) {
    if (path.empty()) {
      continue;
    }
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
    if (!f) {
      if (errno == ENOENT) {
        continue;
      }
      return {"", errorf("open %s: %s", path, std::strerror(errno))};
    }
    // The path is returned even when reading fails, and later paths are not tried.
    return {path, readLines(f.get())};
  }
  return {};
}

Line parseLine(std::string_view line) {
  line = trim(line);
  if (line.empty() || line[0] == '#') {
    return {};
  }
  if (line.size() > 6 && line.starts_with("export ")) {
    line.remove_prefix(7);
  }
  line = trim(line);
  // Splits at the first '=', so A=b=c gives the value b=c.
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) {
    return {};
  }
  std::string_view key = trim(line.substr(0, eq));
  if (key.empty() || key.find_first_of(" \t") != std::string_view::npos) {
    return {};
  }
  return {std::string(key), parseValue(trim(line.substr(eq + 1))), true};
}

}  // namespace lf::dotenv
