/*
 * Parses release tags into three numbers and compares them as numbers, so v1.10.0 is newer than
 * v1.9.0.
 */
#include <array>
#include <charconv>

#include "lib/selfupdate/selfupdate.hpp"

namespace lf::selfupdate {

namespace {

std::optional<std::array<uint64_t, 3>> parts(std::string_view v) {
  if (!v.starts_with('v')) {
    return std::nullopt;
  }
  v.remove_prefix(1);
  std::array<uint64_t, 3> out{};
  for (size_t i = 0; i < out.size(); ++i) {
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out[i]);
    // Rejects a missing number, as in "v1..2", and one too large for 64 bits.
    if (ec != std::errc() || end == v.data()) {
      return std::nullopt;
    }
    v.remove_prefix(static_cast<size_t>(end - v.data()));
    if (i < 2) {
      if (!v.starts_with('.')) {
        return std::nullopt;
      }
      v.remove_prefix(1);
    }
  }
  // Left-over text disqualifies the tag, as in "v1.2.3-rc1".
  if (!v.empty()) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

bool isReleaseVersion(std::string_view v) { return parts(v).has_value(); }

bool newerVersion(std::string_view candidate, std::string_view current) {
  auto a = parts(candidate);
  auto b = parts(current);
  // Arrays compare from the major number down; an unparsable side gives false.
  return a && b && *a > *b;
}

}  // namespace lf::selfupdate
