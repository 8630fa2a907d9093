/*
 * Runs the alert rounds. alertLoop wakes each period and, on the leading replica, calls
 * evaluateAlerts, which gets the notices from evaluateAlertsAt and queues those that have
 * channels. The open alerts live in srv.alertBook->open under srv.mu; applyProblemsLocked opens,
 * fires, repeats and closes them and gathers the row changes in alertWrites. alertRun->mu is taken
 * before srv.mu and held for the whole evaluation, so the rows of one round are written before the
 * next round starts.
 */
#include "server/alerts/alerts.hpp"

#include <optional>

#include "base/log.hpp"
#include "base/loopstep.hpp"
#include "server/alerts/alert_book.hpp"
#include "server/alerts/problems.hpp"
#include "server/store/alert_store.hpp"

namespace lf {

namespace {

using std::chrono::nanoseconds;

constexpr auto kDefaultInterval = std::chrono::seconds(15);
constexpr auto kDefaultDebounce = std::chrono::minutes(2);

const Org* orgOf(const Server& srv, const std::string& id) REQUIRES(srv.mu) {
  return id.empty() ? nullptr : findByID(srv.st.Orgs, id);
}

// The server option wins over the organization's minutes, which win over the default. The cap
// keeps the nanoseconds in range: 1,000,000 minutes are 6e16 ns, well below the 64-bit limit of
// about 9.2e18.
nanoseconds debounceFor(const Server& srv, const Org* org) REQUIRES(srv.mu) {
  if (srv.opts.AlertDebounce > std::chrono::milliseconds::zero()) {
    return srv.opts.AlertDebounce;
  }
  if (org != nullptr && org->AlertDebounceMin > 0) {
    return std::chrono::minutes(std::min<int64_t>(org->AlertDebounceMin, 1'000'000));
  }
  return kDefaultDebounce;
}

// No value means no reminders, which is also the case for server-wide alerts, as they have no
// organization.
std::optional<nanoseconds> reminderFor(const Server& srv, const Org* org) REQUIRES(srv.mu) {
  if (org == nullptr || org->AlertRepeatHours <= 0) {
    return std::nullopt;
  }
  return std::min<int64_t>(org->AlertRepeatHours, 1'000'000) * srv.opts.AlertRepeatUnit;
}

// The notice for an alert, to every enabled channel of the alert's organization (the server's
// own channels for a server-wide alert).
delivery deliveryFor(const Server& srv, const alertState& a, const std::string& status, Time now)
    REQUIRES(srv.mu) {
  const Org* org = orgOf(srv, a.OrgID);
  delivery d{alertNote{.Key = a.Key,
                       .Status = status,
                       .Org = org != nullptr ? org->Name : "server",
                       .Kind = a.Kind,
                       .Name = a.Name,
                       .Message = a.Message,
                       .Since = a.Since,
                       .Time = now},
             {}};
  for (const AlertChannel& ch : srv.st.Channels) {
    if (ch.OrgID == a.OrgID && ch.Enabled) {
      d.channels.push_back(ch);
    }
  }
  return d;
}

alertEventRow eventFor(const alertState& a, const std::string& status, Time now) {
  return alertEventRow{now, a.OrgID, a.Key, status, a.Name, a.Message};
}

// Brings the open alerts in line with the problems found at `now` and gives the notices to
// send; `writes` gets the rows that changed (every open alert's with `rewriteAll`). Whether a
// vanished problem is gone was judged with the problems, from the state of that instant.
std::vector<delivery> applyProblemsLocked(Server& srv, const problemScan& found, Time now,
                                          bool rewriteAll, alertWrites& writes) REQUIRES(srv.mu) {
  const problemTable& problems = found.table;
  std::vector<delivery> out;
  auto notify = [&](const alertState& a, const std::string& status) REQUIRES(srv.mu) {
    out.push_back(deliveryFor(srv, a, status, now));
    writes.events.push_back(eventFor(a, status, now));
  };
  for (const auto& [key, p] : problems) {
    // An alert already open keeps its Since, Fired and Notified, so the debounce counts from the
    // first sighting.
    auto [it, opened] = srv.alertBook->open.try_emplace(key);
    alertState& a = it->second;
    if (opened) {
      a.Key = key;
      a.OrgID = p.org;
      a.Kind = p.kind;
      a.Since = now;
    }
    // Taken after a new alert's fixed fields are set, so the comparison below may not show that it
    // is new; hence the separate test of opened.
    const alertState before = a;
    a.Name = p.name;
    a.Message = p.msg;
    const Org* org = orgOf(srv, p.org);
    if (!a.Fired) {
      // With a 2-minute debounce, an alert opened at 10:00:00 fires in the first round from
      // 10:02:00 on. Reminders count from Notified: fired at 10:02:00 with 6 hours set, the next
      // is due at 16:02:00.
      if (now.since(a.Since) >= debounceFor(srv, org)) {
        a.Fired = true;
        a.Notified = now;
        notify(a, "firing");
      }
    } else if (auto every = reminderFor(srv, org); every && now.since(a.Notified) >= *every) {
      a.Notified = now;
      notify(a, "firing");
    }
    if (opened || rewriteAll || a != before) {
      writes.save.push_back(a);
    }
  }
  for (auto it = srv.alertBook->open.begin(); it != srv.alertBook->open.end();) {
    const alertState& a = it->second;
    // Absence alone doesn't close an alert: its key must also be judgeable in this round, or it
    // stays open unchanged.
    if (problems.contains(it->first) || !found.judgeable.contains(it->first)) {
      ++it;
      continue;
    }
    // An alert that never fired closes without a notice. Notice and key are copied out before
    // erase destroys the element.
    if (a.Fired) {
      notify(a, "resolved");
    }
    writes.remove.push_back(it->first);
    it = srv.alertBook->open.erase(it);
  }
  return out;
}

}  // namespace

std::vector<delivery> evaluateAlertsAt(Server& srv, Time now) {
  MutexLock run(srv.alertRun->mu);
  problemScan found = findProblems(srv, now);
  alertWrites writes;
  std::vector<delivery> out;
  {
    MutexLock lock(srv.mu);
    out = applyProblemsLocked(srv, found, now, srv.alertRun->rowsBehind, writes);
  }
  // After a failed write the rows may lag behind memory, so the next round saves every open alert,
  // changed or not.
  srv.alertRun->rowsBehind = !srv.events().writeAlerts(writes);
  return out;
}

void evaluateAlerts(Server& srv, Time now) {
  std::vector<delivery> queued = evaluateAlertsAt(srv, now);
  alertSender sender;
  {
    MutexLock lock(srv.mu);
    sender.mail = srv.Mailer;
  }
  for (delivery& d : queued) {
    if (d.channels.empty()) {
      continue;
    }
    // Read before d is moved into the job. deliveryFor took the channels of one organization only,
    // so the first speaks for all.
    std::string org = d.channels.front().OrgID;
    srv.startDelivery(org, [sender, d = std::move(d)] { deliver(sender, d); });
  }
}

void Server::startDelivery(const std::string& client, std::move_only_function<void()> job) {
  if (deliveries_->submit(client, std::move(job)) != http::WorkPool::Admit::Accepted) {
    logf("alerts: too many notices waiting to be sent; one was dropped");
  }
}

void Server::loadAlerts() {
  std::vector<alertState> rows = events_->loadAlertRows();
  MutexLock lock(mu);
  alertBook->open.clear();
  for (alertState& a : rows) {
    std::string key = a.Key;
    alertBook->open[key] = std::move(a);
  }
}

void Server::alertLoop() {
  auto period = opts.AlertInterval > std::chrono::milliseconds::zero()
                    ? std::chrono::duration_cast<nanoseconds>(opts.AlertInterval)
                    : std::chrono::duration_cast<nanoseconds>(kDefaultInterval);
  // The open alerts were read at start. A replica that does not lead reads what the leader
  // wrote each round, so its pages and metrics show the alerts as they stand; one that takes
  // the lead starts from there.
  bool current = leads();
  MutexLock lock(stopMu);
  while (!stopCv.waitFor(stopMu, period, [this]() REQUIRES(stopMu) { return stopped; })) {
    // Not held during a round, so a stop can be signalled while one runs.
    lock.unlock();
    runStep("alerts", [this, &current] {
      bool leading = leads();
      if (!leading || !current) {
        loadAlerts();
      }
      current = leading;
      if (leading) {
        evaluateAlerts(*this, Time::now());
      }
    });
    lock.lock();
  }
}

}  // namespace lf
