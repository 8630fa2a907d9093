#pragma once
// Shared steps of the updater's calls: defaults, fetching with limits and progress, and the
// release listing.

#include <string>
#include <vector>

#include "lib/selfupdate/selfupdate.hpp"

namespace lf::selfupdate::detail {

inline constexpr size_t kListingLimit = size_t{1} << 20;
inline constexpr size_t kArchiveLimit = size_t{300} << 20;

struct Asset {
  std::string Name;
  std::string URL;
};

struct Release {
  std::string Tag;
  bool Prerelease = false;
  bool Draft = false;
  std::vector<Asset> Assets;
};

void applyDefaults(Config& cfg);
// Bytes so far and the announced total (none when unknown).
using Received = std::function<void(size_t, std::optional<size_t>)>;
Result<std::string> get(const Context& ctx, const Config& cfg, const std::string& url, size_t limit,
                        const Received& progress = nullptr);
Result<Release> latestRelease(const Context& ctx, const Config& cfg);
void send(const Config& cfg, std::string stage, int64_t pct, std::string line);

}  // namespace lf::selfupdate::detail
