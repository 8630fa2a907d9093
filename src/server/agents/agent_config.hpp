#pragma once
// The agents' configuration long-poll: GET /edge/config and GET /site/config. The token is
// checked under mu, the wait holds no lock, and an answer takes mu only to find the agent again,
// note its sign of life and take the snapshot of the current version; the document is built
// from the snapshot after mu is released, so every I/O thread builds documents at once.

#include <cstdint>
#include <string_view>

#include "base/http/message.hpp"
#include "server/core/server.hpp"

namespace lf {

// The version an agent says it has ("v"): a decimal number with an optional sign; other text
// counts as 0 and a number beyond the 64-bit range as the nearest limit.
int64_t pollVersion(std::string_view text);

void getEdgeConfig(Server& srv, http::Request& req, http::Response& res);
void getSiteConfig(Server& srv, http::Request& req, http::Response& res);

}  // namespace lf
