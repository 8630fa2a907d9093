// The traffic step of problem detection: a mapping whose last five minutes carried far more
// than usual, and one that has carried more today than its organization allows.

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/format.hpp"
#include "base/log.hpp"
#include "server/alerts/problems.hpp"
#include "server/store/event_store.hpp"

namespace lf {

namespace {

constexpr int64_t kMiB = 1048576;
// Below this a burst is too small to matter, however quiet the mapping usually is.
constexpr int64_t kSpikeFloor = 10 * kMiB;
// A baseline needs at least an hour of history to mean anything.
constexpr int64_t kSpikeHistoryMinutes = 60;
constexpr int64_t kSpikeMinutes = 5;

void spikeProblem(EventStore& events, const trafficCheck& m, Time now, const addProblem& add) {
  Result<RecentTraffic> got = events.recentTraffic(m.mapping, now);
  if (!got) {
    logf("traffic spike check: %v", got.error());
    return;
  }
  const RecentTraffic& t = *got;
  double recent = static_cast<double>(t.Recent);
  if (t.HistoryMinutes < kSpikeHistoryMinutes || t.Recent < kSpikeFloor ||
      recent <= static_cast<double>(m.spikeFactor) * t.Usual) {
    return;
  }
  add("spike:" + m.mapping, m.org, "traffic", m.name,
      format("%s: %s in the last %d minutes, about %.0f times its usual %s", m.name,
             byteText(t.Recent), kSpikeMinutes, recent / std::max(t.Usual, 1.0),
             byteText(static_cast<int64_t>(t.Usual))));
}

void quotaProblem(EventStore& events, const trafficCheck& m, Time now, const addProblem& add) {
  int64_t limit = saturatingMul(m.dailyMB, kMiB);
  if (limit <= 0) {
    return;
  }
  int64_t seconds = now.unixSeconds();
  int64_t dayStart = seconds - (seconds % 86400 + 86400) % 86400;  // midnight UTC
  Result<int64_t> used = events.bytesSince(m.mapping, dayStart / 3600);
  if (!used) {
    logf("daily traffic check: %v", used.error());
    return;
  }
  if (*used > limit) {
    add("quota:" + m.mapping, m.org, "traffic", m.name,
        format("%s has carried %s today, over the %s a day you set", m.name, byteText(*used),
               byteText(limit)));
  }
}

}  // namespace

void trafficProblems(EventStore& events, const std::vector<trafficCheck>& checks, Time now,
                     const addProblem& add) {
  for (const trafficCheck& m : checks) {
    if (m.spikeFactor >= 1) {
      spikeProblem(events, m, now, add);
    }
    quotaProblem(events, m, now, add);
  }
}

}  // namespace lf
