// Removal of temporary exposures: one on request, every expired one on each sweep, and the
// background loop that sweeps at a fixed interval until the server stops.

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "base/log.hpp"
#include "base/loopstep.hpp"
#include "server/core/cascade.hpp"
#include "server/core/write_lock.hpp"
#include "server/network/expose.hpp"
#include "server/network/expose_clock.hpp"
#include "server/network/expose_parts.hpp"

namespace lf {

namespace {

bool isCompanion(const model::Site& s) { return !s.Local && hasEphemeralTag(s.Tags); }

// Companion sites, of those given or of all, that are the target of no mapping.
std::unordered_set<std::string> unusedCompanionsLocked(
    Server& srv, const std::optional<std::unordered_set<std::string>>& among) REQUIRES(srv.mu) {
  std::unordered_set<std::string> used;
  for (const model::Mapping& m : srv.st.Mappings) {
    for (const model::Target& t : m.Targets) {
      used.insert(t.SiteID);
    }
  }
  std::unordered_set<std::string> unused;
  for (const model::Site& s : srv.st.Sites) {
    if (isCompanion(s) && !used.contains(s.ID) && (!among || among->contains(s.ID))) {
      unused.insert(s.ID);
    }
  }
  return unused;
}

// Removes sites that no mapping targets, with their mail relays, in one pass over each list.
void deleteUnusedSitesLocked(Server& srv, const std::unordered_set<std::string>& ids)
    REQUIRES(srv.mu) {
  if (ids.empty()) {
    return;
  }
  removeRelaysLocked(srv, [&](const model::MailEgress& r) { return ids.contains(r.SiteID); });
  removeSitesLocked(srv, [&](const model::Site& s) { return ids.contains(s.ID); });
}

}  // namespace

bool removeExposureLocked(Server& srv, std::string_view id) {
  const model::Mapping* m = findByID(srv.st.Mappings, id);
  if (m == nullptr) {
    return false;
  }
  std::unordered_set<std::string> companions;
  for (const model::Target& t : m->Targets) {
    const model::Site* s = findByID(srv.st.Sites, t.SiteID);
    if (s != nullptr && isCompanion(*s)) {
      companions.insert(s->ID);
    }
  }
  std::string doomed(id);
  removeMappingsLocked(srv, [&](const model::Mapping& x) { return x.ID == doomed; });
  // A companion site that another mapping still reaches stays until the sweep finds it unused.
  deleteUnusedSitesLocked(srv, unusedCompanionsLocked(srv, companions));
  return true;
}

Status sweepExposedLocked(Server& srv) {
  Time now = Time::now();
  std::unordered_set<std::string> expired;
  for (const model::Mapping& m : srv.st.Mappings) {
    if (!hasEphemeralTag(m.Tags)) {
      continue;
    }
    auto it = srv.exposures->ends.find(m.ID);
    if (it == srv.exposures->ends.end() || it->second.before(now)) {
      expired.insert(m.ID);
    }
  }
  // The companion sites of the expired exposures are among the unused ones afterwards.
  removeMappingsLocked(srv, [&](const model::Mapping& m) { return expired.contains(m.ID); });
  std::unordered_set<std::string> orphans = unusedCompanionsLocked(srv, std::nullopt);
  deleteUnusedSitesLocked(srv, orphans);
  if (expired.empty() && orphans.empty()) {
    return {};
  }
  // One announcement for the whole sweep: the agents see the same end state.
  return srv.bumpTouched();
}

void Server::exposeLoop() {
  MutexLock lock(stopMu);
  while (!stopped) {
    lock.unlock();
    runStep("expose: sweep", [this] {
      if (!leads()) {
        return;
      }
      WriteLock stateLock(*this);
      if (auto swept = sweepExposedLocked(*this); !swept) {
        logf("expose: sweep: %v", swept.error());
      }
    });
    lock.lock();
    stopCv.waitFor(stopMu, opts.ExposeSweepInterval, [this]() REQUIRES(stopMu) { return stopped; });
  }
}

}  // namespace lf
