/*
 * Drives the periodic update check: it fills in defaults, turns away builds that cannot update,
 * waits a random first delay, then alternates checks with randomised sleeps. Every sleep watches
 * the context's stop token, and a stop request seen there ends the loop.
 */
#include <condition_variable>
#include <mutex>
#include <random>

#include "base/format.hpp"
#include "base/loopstep.hpp"
#include "lib/selfupdate/internal.hpp"

namespace lf::selfupdate {

namespace {

// Waits, or returns false when the context ends first.
bool pause(const Context& ctx, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // Nobody notifies this local condition variable and the predicate stays false, so only the time
  // running out or a stop request ends the wait.
  cv.wait_for(lock, ctx.stop, d, [] { return false; });
  return !ctx.stop.stop_requested();
}

std::chrono::milliseconds randomUpTo(std::chrono::milliseconds most) {
  std::random_device rd;
  std::uniform_int_distribution<int64_t> pick(0, most.count());
  return std::chrono::milliseconds(pick(rd));
}

}  // namespace

void Run(const Context& ctx, Config cfg) {
  detail::applyDefaults(cfg);
  if (!isReleaseVersion(cfg.Current)) {
    cfg.Logf(format("auto-update: this is a development build (%q), so it will not update itself",
                    cfg.Current));
    return;
  }
  if (cfg.GOOS == "windows") {
    cfg.Logf(
        "auto-update: not supported on Windows, because a running program can't be replaced; "
        "update it by hand");
    return;
  }
  // A fleet started together should not ask the release server all at the same moment.
  auto first = std::chrono::seconds(30) + std::chrono::duration_cast<std::chrono::seconds>(
                                              randomUpTo(std::chrono::milliseconds(239'000)));
  if (!pause(ctx, first)) {
    return;
  }
  for (;;) {
    runStep("auto-update", [&] {
      if (cfg.Due && !cfg.Due()) {
        return;
      }
      Installed got = CheckOnce(ctx, cfg);
      if (!got.Outcome) {
        cfg.Logf(format("auto-update: %s", got.Outcome.error().message()));
      }
    });
    // The sleep follows skipped and failed checks too; an interval of 6 hours is stretched by at
    // most 36 minutes.
    if (!pause(ctx, cfg.Interval + randomUpTo(cfg.Interval / 10))) {
      return;
    }
  }
}

}  // namespace lf::selfupdate
