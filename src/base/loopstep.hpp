#pragma once
// One step of a background loop (one tick of a periodic job, one background task), run so
// that an exception it lets out is logged and the loop carries on at its next tick instead of
// ending the process. Safe to call from any thread.

#include <exception>
#include <string_view>
#include <utility>

namespace lf {

// Logs "<what>: <reason>; trying again at the next tick"; never throws. The reason is the
// exception's own text, which names a failure (an allocation, a malformed value), not data.
void logStepFailure(std::string_view what, std::string_view reason) noexcept;

// Runs the step; an exception it throws is logged and goes no further. Whether it returned.
template <class F>
bool runStep(std::string_view what, F&& step) noexcept {
  try {
    std::forward<F>(step)();
    return true;
  } catch (const std::exception& e) {
    logStepFailure(what, e.what());
  } catch (...) {
    logStepFailure(what, "unknown exception");
  }
  return false;
}

}  // namespace lf
