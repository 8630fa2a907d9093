#pragma once
// The rate limiter as the handlers use it: at most `limit` accepted attempts per `window` for
// the key. `owner` is who asks (the client's network, clientNetwork): no owner can fill the
// limiter's table. The attempts are kept in the flow state; no lock of the server is taken.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "server/core/server.hpp"

namespace lf {

bool allowAttempt(Server& srv, const std::string& key, size_t limit,
                  std::chrono::milliseconds window, std::string_view owner) EXCLUDES(srv.mu);

}  // namespace lf
