/*
 * Serves the alert requests of organizations and of the server with the same code. The public
 * handlers turn their orgCtx or principal into an alertScope for overview, saveChannel,
 * deleteChannel or testChannel, which work only on channels and alerts whose OrgID equals
 * scope.org. The timing and traffic handlers check their ranges and then go through changeOrg.
 * Changes keep one order under a WriteLock: check the access again, edit srv.st and mark the
 * record in srv.touched, then call saveTouched; success is answered only once that worked.
 */
#include "server/alerts/alerts_api.hpp"

#include <algorithm>

#include "server/alerts/alert_book.hpp"
#include "server/alerts/alert_channels.hpp"
#include "server/alerts/alert_delivery.hpp"
#include "server/alerts/alerts_scope.hpp"
#include "server/core/write_lock.hpp"
#include "server/http/reply.hpp"
#include "server/mail/mail.hpp"
#include "server/store/alert_store.hpp"

namespace lf {

namespace {

constexpr std::string_view kNoChannel = "no such channel";
constexpr std::string_view kOrgOnly = "organization settings only";

struct savedChannel {
  bool ok = true;
  std::string id;
};
constexpr auto fieldsOf(const savedChannel*) {
  return std::tuple{json::field("ok", &savedChannel::ok), json::field("id", &savedChannel::id)};
}

constexpr int64_t kHistoryRows = 100;
// Has to match kDefaultDebounce in alerts.cpp, or the page would show a wait other than the one
// applied.
constexpr int64_t kDefaultDebounceMin = 2;

// An open alert as listed; not fired yet means it waits out the debounce.
struct alertRow {
  std::string Key;
  std::string Kind;
  std::string Name;
  std::string Message;
  Time Since;
  bool Fired = false;
};
constexpr auto fieldsOf(const alertRow*) {
  return std::tuple{
      json::field("key", &alertRow::Key),     json::field("kind", &alertRow::Kind),
      json::field("name", &alertRow::Name),   json::field("message", &alertRow::Message),
      json::field("since", &alertRow::Since), json::field("fired", &alertRow::Fired)};
}

// The defaults are what the server's own scope is shown. Zero in the last three means that
// reminders, the spike check or the daily amount is off.
struct alertSettings {
  int64_t debounceMin = kDefaultDebounceMin;
  int64_t repeatHours = 0;
  int64_t spikeFactor = 0;
  int64_t dailyMb = 0;
};
constexpr auto fieldsOf(const alertSettings*) {
  return std::tuple{json::field("debounceMin", &alertSettings::debounceMin),
                    json::field("repeatHours", &alertSettings::repeatHours),
                    json::field("spikeFactor", &alertSettings::spikeFactor),
                    json::field("dailyMb", &alertSettings::dailyMb)};
}

struct alertOverview {
  std::vector<channelView> channels;
  std::vector<alertRow> active;
  std::vector<alertEvent> history;
  alertSettings settings;
  bool emailConfigured = false;
};
constexpr auto fieldsOf(const alertOverview*) {
  return std::tuple{json::field("channels", &alertOverview::channels),
                    json::field("active", &alertOverview::active),
                    json::field("history", &alertOverview::history),
                    json::field("settings", &alertOverview::settings),
                    json::field("emailConfigured", &alertOverview::emailConfigured)};
}

void overviewLocked(Server& srv, const alertScope& scope, alertOverview& out) REQUIRES(srv.mu) {
  for (const AlertChannel& ch : srv.st.Channels) {
    if (ch.OrgID == scope.org) {
      out.channels.push_back(viewOf(ch));
    }
  }
  for (const auto& [key, a] : srv.alertBook->open) {
    if (a.OrgID == scope.org) {
      out.active.push_back(alertRow{a.Key, a.Kind, a.Name, a.Message, a.Since, a.Fired});
    }
  }
  // Oldest first. Alerts opened in the same round share one Since, so the key breaks the tie and
  // keeps their order the same from one request to the next.
  std::sort(out.active.begin(), out.active.end(), [](const alertRow& x, const alertRow& y) {
    return x.Since != y.Since ? x.Since < y.Since : x.Key < y.Key;
  });
  if (const Org* org = scope.org.empty() ? nullptr : findByID(srv.st.Orgs, scope.org)) {
    // A stored debounce of 0 is shown as 2, the same fallback debounceFor takes for an
    // organization.
    out.settings =
        alertSettings{org->AlertDebounceMin > 0 ? org->AlertDebounceMin : kDefaultDebounceMin,
                      org->AlertRepeatHours, org->TrafficSpikeFactor, org->TrafficDailyMB};
  }
  out.emailConfigured = mailConfigured(srv.st.Settings);
}

void overview(Server& srv, http::Response& res, const alertScope& scope) {
  alertOverview out;
  {
    MutexLock lock(srv.mu);
    overviewLocked(srv, scope, out);
  }
  // Queried after mu is released, so the history may already hold an event newer than the list of
  // open alerts.
  out.history = srv.events().queryAlertEvents(scope.org, kHistoryRows);
  writeJSON(res, 200, out);
}

// Whether the caller may still change what the scope holds; the server's own scope is settled
// by its guard.
bool scopeStillAllowedLocked(Server& srv, const alertScope& scope, http::Response& res)
    REQUIRES(srv.mu) {
  // On a refusal the callers return without answering, so they rely on orgStillAllowedLocked to
  // have filled res.
  return scope.ctx == nullptr || orgStillAllowedLocked(srv, *scope.ctx, res) != nullptr;
}

// Matches the organization as well as the id, so a channel of another scope looks like one that
// doesn't exist. The pointer goes into srv.st.Channels: it is valid only under mu and until that
// vector changes.
AlertChannel* findChannelLocked(Server& srv, const alertScope& scope, std::string_view id)
    REQUIRES(srv.mu) {
  auto it = std::find_if(srv.st.Channels.begin(), srv.st.Channels.end(),
                         [&](const AlertChannel& c) { return c.ID == id && c.OrgID == scope.org; });
  return it == srv.st.Channels.end() ? nullptr : &*it;
}

void saveChannel(Server& srv, http::Request& req, http::Response& res, const alertScope& scope) {
  AlertChannel in;
  if (!decode(res, req, in)) {
    return;
  }
  std::string id(req.param("id"));
  {
    WriteLock lock(srv);
    if (!scopeStillAllowedLocked(srv, scope, res)) {
      return;
    }
    AlertChannel* existing = nullptr;
    if (!id.empty()) {
      existing = findChannelLocked(srv, scope, id);
      if (existing == nullptr) {
        fail(res, 404, kNoChannel);
        return;
      }
      // The API never shows these, so a form sent back unchanged carries them empty.
      if (in.Target.empty()) {
        in.Target = existing->Target;
      }
      // Limited to the kinds that send a token: turning a vintrel channel into a webhook doesn't
      // carry the old token along.
      if (in.Token.empty() && (in.Kind == "vintrel" || in.Kind == "topic")) {
        in.Token = existing->Token;
      }
    }
    // Comes after the stored values are filled in, so that an empty Target in an edit isn't judged
    // as missing, and before anything in srv.st changes.
    if (auto ok = validateChannel(in, scope.trusted); !ok) {
      fail(res, 400, ok.error().message());
      return;
    }
    // Set from the scope whatever the body said, so a request can't place a channel in another
    // organization. The ID is likewise never taken from the body.
    in.OrgID = scope.org;
    if (existing != nullptr) {
      in.ID = existing->ID;
      *existing = in;
    } else {
      in.ID = newID();
      srv.st.Channels.push_back(in);
    }
    srv.touched.add(in);
    if (!stored(res, srv.saveTouched())) {
      return;
    }
  }
  // Reached only after a successful save and with the write lock released.
  srv.audit(scope.org, scope.actor, "alert.channel.save", in.Name);
  writeJSON(res, 200, savedChannel{true, in.ID});
}

// An id that isn't in the scope marks and erases nothing and still ends in OK once the save
// succeeds, so a delete can be repeated.
void deleteChannel(Server& srv, http::Request& req, http::Response& res, const alertScope& scope) {
  std::string id(req.param("id"));
  WriteLock lock(srv);
  if (!scopeStillAllowedLocked(srv, scope, res)) {
    return;
  }
  // Has to look before the erase, after which there is nothing left to find. Only a channel of
  // this scope is marked as removed.
  if (const AlertChannel* ch = findByID(srv.st.Channels, id);
      ch != nullptr && ch->OrgID == scope.org) {
    srv.touched.removed<AlertChannel>(id);
  }
  std::erase_if(srv.st.Channels,
                [&](const AlertChannel& c) { return c.ID == id && c.OrgID == scope.org; });
  if (!stored(res, srv.saveTouched())) {
    return;
  }
  writeOK(res);
}

// Enabled isn't looked at, so a channel can be tried before it is switched on.
void testChannel(Server& srv, http::Request& req, http::Response& res, const alertScope& scope) {
  AlertChannel ch;
  std::string orgName = "server";
  {
    MutexLock lock(srv.mu);
    AlertChannel* found = findChannelLocked(srv, scope, req.param("id"));
    if (found == nullptr) {
      fail(res, 404, kNoChannel);
      return;
    }
    // A copy, because the send runs without mu while the stored channel may be changed or deleted.
    ch = *found;
    if (const Org* org = findByID(srv.st.Orgs, scope.org); org != nullptr) {
      orgName = org->Name;
    }
  }
  // serverSender takes mu itself, so the lock above has to be released by now.
  if (auto sent = send(serverSender(srv), ch, testNote(orgName, Time::now())); !sent) {
    fail(res, 400, sent.error().message());
    return;
  }
  writeOK(res);
}

struct timingInput {
  int64_t debounceMin = 0;
  int64_t repeatHours = 0;
};
constexpr auto fieldsOf(const timingInput*) {
  return std::tuple{json::field("debounceMin", &timingInput::debounceMin),
                    json::field("repeatHours", &timingInput::repeatHours)};
}

struct trafficInput {
  int64_t spikeFactor = 0;
  int64_t dailyMb = 0;
};
constexpr auto fieldsOf(const trafficInput*) {
  return std::tuple{json::field("spikeFactor", &trafficInput::spikeFactor),
                    json::field("dailyMb", &trafficInput::dailyMb)};
}

// Applies a checked change to the organization of the context and saves it.
template <class Change>
void changeOrg(Server& srv, http::Response& res, const orgCtx& ctx, Change change) {
  WriteLock lock(srv);
  // Tells an organization that is gone, answered with 404 here, from one the caller may no longer
  // change, which is left to orgStillAllowedLocked.
  if (findByID(srv.st.Orgs, ctx.Org.ID) == nullptr) {
    fail(res, 404, kOrgOnly);
    return;
  }
  Org* org = orgStillAllowedLocked(srv, ctx, res);
  if (org == nullptr) {
    return;
  }
  change(*org);
  srv.touched.add(*org);
  if (!stored(res, srv.saveTouched())) {
    return;
  }
  writeOK(res);
}

}  // namespace

void orgAlerts(Server& srv, http::Request&, http::Response& res, const orgCtx& ctx) {
  overview(srv, res, scopeOf(ctx));
}

void serverAlerts(Server& srv, http::Request&, http::Response& res, const principal& p) {
  overview(srv, res, scopeOf(p));
}

void saveOrgChannel(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  saveChannel(srv, req, res, scopeOf(ctx));
}

// A principal's scope has no ctx, so the access check under the lock passes at once; its
// organization is empty, which files the channel among the server's own.
void saveServerChannel(Server& srv, http::Request& req, http::Response& res, const principal& p) {
  saveChannel(srv, req, res, scopeOf(p));
}

void deleteOrgChannel(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  deleteChannel(srv, req, res, scopeOf(ctx));
}

void deleteServerChannel(Server& srv, http::Request& req, http::Response& res, const principal& p) {
  deleteChannel(srv, req, res, scopeOf(p));
}

void testOrgChannel(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  testChannel(srv, req, res, scopeOf(ctx));
}

void testServerChannel(Server& srv, http::Request& req, http::Response& res, const principal& p) {
  testChannel(srv, req, res, scopeOf(p));
}

void putAlertTiming(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  timingInput in;
  if (!decode(res, req, in)) {
    return;
  }
  if (in.debounceMin < 1 || in.debounceMin > 120 || in.repeatHours < 0 || in.repeatHours > 168) {
    fail(res, 400,
         "Wait 1 to 120 minutes before alerting, and remind every 0 to 168 hours (0 means no "
         "reminders).");
    return;
  }
  // debounceFor and reminderFor read these in each round, so new timing also holds for alerts
  // already open: one that has waited 5 minutes fires in the next round if the debounce drops from
  // 10 to 3, unless the server option overrides it.
  changeOrg(srv, res, ctx, [&](Org& org) {
    org.AlertDebounceMin = in.debounceMin;
    org.AlertRepeatHours = in.repeatHours;
  });
}

void putTrafficThresholds(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  trafficInput in;
  if (!decode(res, req, in)) {
    return;
  }
  // 0, 2 and 1000 pass, 1 and 1001 don't: a factor of 1 would make the usual traffic itself a
  // spike.
  bool spikeOK = in.spikeFactor == 0 || (in.spikeFactor >= 2 && in.spikeFactor <= 1000);
  if (!spikeOK || in.dailyMb < 0 || in.dailyMb > 100'000'000) {
    fail(res, 400,
         "A spike is 2 to 1000 times the usual traffic (0 turns it off), and the daily amount "
         "can't be negative (0 turns it off).");
    return;
  }
  changeOrg(srv, res, ctx, [&](Org& org) {
    org.TrafficSpikeFactor = in.spikeFactor;
    org.TrafficDailyMB = in.dailyMb;
  });
}

}  // namespace lf
