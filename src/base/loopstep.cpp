#include "base/loopstep.hpp"

#include "base/log.hpp"

namespace lf {

void logStepFailure(std::string_view what, std::string_view reason) noexcept {
  try {
    logf("%s: %s; trying again at the next tick", what, reason);
  } catch (...) {
    // Out of memory even for the log line: the loop still goes on.
  }
}

}  // namespace lf
