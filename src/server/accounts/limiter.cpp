/*
 * Passes each attempt straight to the flow state's limiter; the counting and its lock live there.
 */
#include "server/accounts/limiter.hpp"

#include "server/accounts/flow_state.hpp"

namespace lf {

bool allowAttempt(Server& srv, const std::string& key, size_t limit,
                  std::chrono::milliseconds window, std::string_view owner) {
  return srv.flows->allow(key, limit, window, owner);
}

}  // namespace lf
