#pragma once
// What the exposure handlers and the sweep share: the tag that marks an exposure and its
// companion site, and the removal of one exposure. Callers hold mu.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/server.hpp"

namespace lf {

inline constexpr std::string_view kEphemeralTag = "ephemeral";

inline bool hasEphemeralTag(const std::vector<std::string>& tags) {
  return std::find(tags.begin(), tags.end(), kEphemeralTag) != tags.end();
}

// Removes the mapping with everything that goes with it and its companion sites (the
// non-local sites of its targets tagged "ephemeral"); false when there is no such mapping.
// The caller announces the change.
bool removeExposureLocked(Server& srv, std::string_view id) REQUIRES(srv.mu);

}  // namespace lf
