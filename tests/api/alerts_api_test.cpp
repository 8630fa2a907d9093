// The alert routes: channels saved, checked, kept secret and deleted per organization and for
// the server; the test send that shows the delivery's error; the timing and traffic settings
// with their ranges; and private targets only where a server administrator allowed them.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "api/dbfile.hpp"
#include "api/fixtures.hpp"
#include "standins/recording_http.hpp"

namespace lf::test {
namespace {

using standins::Answer;
using standins::RecordingHttp;

// Each test builds its own TwoOrgs server, sends HTTP calls as a chosen actor, and then compares
// the reply with what the server stored, read back through stateOf, auditRows or the database
// file. webhookBody makes the usual request and refusal the expected error reply, so a test names
// only what differs. Where a delivery matters, a RecordingHttp plays the receiver; it sits on an
// internal address, so channels that should reach it need allowPrivate. Organization routes and
// the /api/admin routes are run side by side to show that the scopes stay apart.
constexpr std::string_view kPrivateNeedsAdmin =
    "sending to private addresses (like a service on your home network) needs a server "
    "administrator to allow it for this organization";

// The text is joined without JSON escaping, so url and name must not hold quotes or backslashes.
// allowPrivate defaults to true because the local receivers would otherwise be refused when a
// message is sent.
std::string webhookBody(const std::string& url, bool allowPrivate = true,
                        const std::string& name = "hook") {
  return "{\"name\":\"" + name + "\",\"kind\":\"webhook\",\"target\":\"" + url +
         "\",\"format\":\"slack\",\"allowPrivate\":" + (allowPrivate ? "true" : "false") +
         ",\"enabled\":true}";
}

// Error replies as the client sees them: the message with its first letter upper-cased.
std::string refusal(std::string message) {
  // The cast to unsigned char is needed because toupper is undefined for negative char values. "no
  // such channel" becomes "No such channel", while a message that already starts with a capital
  // passes through unchanged.
  message[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(message[0])));
  return errorBody(message);
}

// An administrator of the organization "Other" (which has no allowance for private addresses)
// who is not a server administrator.
struct OrgAdmin {
  // Members are initialized in the order they are declared, and both boss and cookie use a.ts.
  // Keep a first and boss before cookie.
  TwoOrgs a;
  std::string boss = insertUser(a.ts, "boss@example.com", "");
  // The lambda runs while the object is being built; it may use this because a and boss are
  // complete by then. It makes the membership first and then signs the user in, so the cookie
  // belongs to someone who already administers the organization.
  Headers cookie = [this] {
    insertMember(a.ts, boss, a.other, roleNamed(a.ts, a.other, "Admin"));
    return cookieOf(insertSession(a.ts, boss));
  }();
  // Paths are tied to the organization that boss administers, not to the fixture's first one.
  std::string path(const std::string& rest) const { return a.path(rest, a.other); }
};

TEST(AlertsAPI, PrivateTargetsNeedTheServerAdministratorsAllowance) {
  OrgAdmin o;
  const std::string body = webhookBody("http://127.0.0.1:9/hook");
  // The refusal comes when the channel is saved, not when it first sends.
  Reply refused = o.a.ts.call("POST", o.path("/alerts/channels"), body, o.cookie);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, refusal(std::string(kPrivateNeedsAdmin)));
  EXPECT_TRUE(stateOf(o.a.ts).Channels.empty());
  // Without the flag the same channel is fine: the guard then refuses the address at send time.
  EXPECT_EQ(o.a.ts
                .call("POST", o.path("/alerts/channels"), webhookBody("http://127.0.0.1:9/", false),
                      o.cookie)
                .status,
            200);

  // The organization's own administrator cannot grant it; a server administrator can.
  EXPECT_EQ(o.a.ts.call("PUT", o.path(""), "{\"allowLocal\":true}", o.cookie).status, 403);
  // The same body got 403 just above with the organization administrator's cookie, so the actor
  // alone decides the outcome. This is an ASSERT because the next request depends on the
  // allowance.
  ASSERT_EQ(o.a.ts.call("PUT", o.path(""), "{\"allowLocal\":true}", o.a.admin).status, 200);
  // Body and cookie are the ones that got 400 at the start of the test; only the allowance has
  // changed since.
  EXPECT_EQ(o.a.ts.call("POST", o.path("/alerts/channels"), body, o.cookie).status, 200);
  // The two are the channel saved without the flag and the one just accepted. The refused first
  // attempt left nothing behind.
  EXPECT_EQ(stateOf(o.a.ts).Channels.size(), 2u);
}

TEST(AlertsAPI, ServerAdministratorsMaySetPrivateTargetsForAnyOrganization) {
  TwoOrgs a;
  const std::string body = webhookBody("http://127.0.0.1:9/hook");
  // The allowance has to be off here, or the 200 below would not show that a server administrator
  // can do without it.
  ASSERT_FALSE(stateOf(a.ts).Orgs.at(1).AllowLocal);
  EXPECT_EQ(a.ts.call("POST", a.path("/alerts/channels", a.other), body, a.admin).status, 200);
  // The server's own channels belong to no organization, so there is no allowance to look up for
  // them.
  EXPECT_EQ(a.ts.call("POST", "/api/admin/alerts/channels", body, a.admin).status, 200);
  EXPECT_EQ(stateOf(a.ts).Channels.size(), 2u);
}

// The eight bodies go to both the organization and the server route, sixteen requests in all, and
// each must be refused with the same message in either scope.
TEST(AlertsAPI, BadChannelsAreRefusedAndNothingIsStored) {
  TwoOrgs a;
  struct Case {
    std::string body, message;
  };
  // The email case uses JSON escapes, so the decoded target holds a real line break, which in a
  // mail header could begin a second header such as Bcc. The last case has a number where a string
  // belongs, so it fails while being decoded and gets the general message instead of one about the
  // channel.
  const Case cases[] = {
      {"{\"kind\":\"webhook\",\"target\":\"hooks.example.com/x\"}",
       "the webhook must be an http:// or https:// URL"},
      {"{\"kind\":\"webhook\",\"target\":\"https://hooks.example.com/x\",\"format\":\"xml\"}",
       "format must be json, slack, discord or ntfy"},
      {"{\"kind\":\"pager\",\"target\":\"x\"}",
       "a channel is an email, a webhook, a Vintrel server or a Vintrel topic"},
      {"{\"kind\":\"email\",\"target\":\"a@example.com\\r\\nBcc: b@example.com\"}",
       "enter one or more email addresses, separated by commas"},
      {"{\"kind\":\"topic\",\"target\":\"https://v.example.com\",\"topic\":\"a/b\"}",
       "a topic is 1 to 64 letters, digits, - or _"},
      {"{\"kind\":\"vintrel\",\"target\":\"v.example.com\",\"token\":\"k\"}",
       "enter Vintrel's address, such as https://vintrel.example.com"},
      {"{\"kind\":\"vintrel\",\"target\":\"https://v.example.com\"}",
       "enter an API key from Vintrel's Account page"},
      {"{\"kind\":7}", "invalid request body"},
  };
  for (const Case& c : cases) {
    // The literal is wrapped in std::string because a braced list in a range-for needs a single
    // element type.
    for (const std::string& path :
         {a.path("/alerts/channels"), std::string("/api/admin/alerts/channels")}) {
      Reply r = a.ts.call("POST", path, c.body, a.admin);
      EXPECT_EQ(r.status, 400) << c.body;
      EXPECT_EQ(r.body, refusal(c.message)) << c.body;
    }
  }
  // One check after the loop is enough: a channel accepted by mistake in any round would still be
  // in the list.
  EXPECT_TRUE(stateOf(a.ts).Channels.empty());
  EXPECT_TRUE(auditRows(a.ts, "alert.channel.save").empty());
}

TEST(AlertsAPI, ChannelsAreSavedPerScopeWithSealedSecretsKeptOnEdit) {
  TwoOrgs a;
  // Two things in this body must not survive as sent. The spaces around the name are trimmed, and
  // the orgId is ignored in favour of the organization in the path.
  Reply made = a.ts.call("POST", a.path("/alerts/channels"),
                         "{\"name\":\" Pager \",\"kind\":\"vintrel\",\"target\":"
                         "\"https://v.example.com/\",\"token\":\"vk-secret-1\",\"policy\":\"p1\","
                         "\"allowPrivate\":true,\"enabled\":true,\"orgId\":\"elsewhere\"}",
                         a.admin);
  ASSERT_EQ(made.status, 200);
  std::string id = createdID(made);
  // The id goes into the paths and the row lookup below, so the test stops here if it is
  // malformed.
  ASSERT_TRUE(isHex(id, 12));
  EXPECT_EQ(made.body, "{\"ok\":true,\"id\":\"" + id + "\"}\n");

  // An unchanged form sends the target and token back empty: the stored ones stay.
  Reply edited = a.ts.call("PUT", a.path("/alerts/channels/" + id),
                           "{\"name\":\"Pager 2\",\"kind\":\"vintrel\",\"target\":\"\","
                           "\"token\":\"\",\"enabled\":false}",
                           a.admin);
  ASSERT_EQ(edited.status, 200) << edited.body;
  state st = stateOf(a.ts);
  // Still one channel: the edit changed the stored one in place and did not add a second.
  ASSERT_EQ(st.Channels.size(), 1u);
  const AlertChannel& ch = st.Channels[0];
  EXPECT_EQ(ch.OrgID, a.org);
  EXPECT_EQ(ch.Name, "Pager 2");
  EXPECT_EQ(ch.Target, "https://v.example.com/");
  EXPECT_EQ(ch.Token, "vk-secret-1");
  EXPECT_FALSE(ch.Enabled);
  // Only a blank target and token keep their old values. The edit left out allowPrivate, so it
  // fell back to false, and the policy "p1" is likewise empty in the listing below.
  EXPECT_FALSE(ch.AllowPrivate);
  EXPECT_EQ(
      auditRows(a.ts, "alert.channel.save"),
      (std::vector<AuditRow>{{a.org, std::string(kAdminEmail), "alert.channel.save", "Pager"},
                             {a.org, std::string(kAdminEmail), "alert.channel.save", "Pager 2"}}));
  // Listed without the token or the address; only a summary of where it sends.
  json::Value listed = a.ts.call("GET", a.path("/alerts"), "", a.admin).json();
  // Comparing the serialized text fixes the field names and their order as well as the values.
  // target and token are present but blank, and the preview carries the host followed by an
  // ellipsis.
  EXPECT_EQ(boost::json::serialize(listed.at("channels")),
            "[{\"id\":\"" + id + "\",\"orgId\":\"" + a.org +
                "\",\"name\":\"Pager 2\",\"kind\":\"vintrel\",\"target\":\"\",\"format\":"
                "\"\",\"token\":\"\",\"topic\":\"\",\"policy\":\"\",\"allowPrivate\":false,"
                "\"enabled\":false,\"preview\":\"https://v.example.com/…\"}]");
  EXPECT_EQ(listed.at("emailConfigured"), false);
  // These are the values of an organization that has set nothing: a wait of 2 minutes, with
  // reminders and both traffic alerts off at 0.
  EXPECT_EQ(boost::json::serialize(listed.at("settings")),
            R"({"debounceMin":2,"repeatHours":0,"spikeFactor":0,"dailyMb":0})");
  EXPECT_TRUE(listed.at("active").as_array().empty());
  EXPECT_TRUE(listed.at("history").as_array().empty());
  EXPECT_EQ(a.ts.call("GET", "/api/admin/alerts", "", a.admin).json().at("channels"),
            boost::json::array{});

  // This reads the database file itself, going around the server, to see what is really written.
  // Neither the token nor the target's host may appear as plain text in the row.
  auto disk = openDisk(a.ts.dir());
  auto row = rowData(disk, "channel", id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->find("vk-secret-1"), std::string::npos);
  EXPECT_EQ(row->find("v.example.com"), std::string::npos);

  // Another scope does not see it: not to edit, test or delete.
  const std::string elsewhere[] = {a.path("/alerts/channels/" + id, a.other),
                                   "/api/admin/alerts/channels/" + id};
  // The caller is a server administrator who may use both of these routes, so the refusals come
  // from the channel's scope and not from missing rights.
  for (const std::string& path : elsewhere) {
    EXPECT_EQ(
        a.ts.call("PUT", path, "{\"kind\":\"email\",\"target\":\"a@example.com\"}", a.admin).body,
        refusal("no such channel"));
    EXPECT_EQ(a.ts.call("POST", path + "/test", "", a.admin).body, refusal("no such channel"));
    // A delete answers OK even when the id does not exist in that scope. The reply therefore
    // proves nothing, and the count after the loop shows that the channel survived.
    EXPECT_EQ(a.ts.call("DELETE", path, "", a.admin).body, kOKBody);
  }
  EXPECT_EQ(stateOf(a.ts).Channels.size(), 1u);
  EXPECT_EQ(a.ts.call("DELETE", a.path("/alerts/channels/" + id), "", a.admin).body, kOKBody);
  EXPECT_TRUE(stateOf(a.ts).Channels.empty());
}

TEST(AlertsAPI, TestSendsNowAndShowsTheError) {
  TwoOrgs a;
  RecordingHttp good(standins::always(Answer{}));
  RecordingHttp bad(standins::always(Answer{.status = 410, .reason = "Gone"}));
  // Returns the new channel's id, which the test routes need in their path.
  auto add = [&](const std::string& path, const std::string& url) {
    return createdID(a.ts.call("POST", path, webhookBody(url), a.admin));
  };
  std::string ok = add(a.path("/alerts/channels"), good.url("/t"));
  std::string gone = add(a.path("/alerts/channels"), bad.url("/t"));
  // It shares the receiver with the first channel but uses /s instead of /t, so the recorded
  // request tells which of the two was sent.
  std::string server = add("/api/admin/alerts/channels", good.url("/s"));
  // webhookBody creates enabled channels, so they are switched off directly in the state.
  changeState(a.ts, [](state& st) {
    for (AlertChannel& c : st.Channels) {
      c.Enabled = false;  // tests work regardless
    }
  });

  EXPECT_EQ(a.ts.call("POST", a.path("/alerts/channels/" + ok + "/test"), "", a.admin).body,
            kOKBody);
  // The channel's format is slack, so the title and the text arrive joined by a line break in one
  // "text" field.
  EXPECT_EQ(good.requests().back().body,
            "{\"text\":\"[Lanterfell] Test alert\\nThis is a test alert from Lanterfell. If you "
            "can read this, the channel works.\"}");
  // The receiver's status and reason are passed on in the error, so 410 and "Gone" end up in a 400
  // reply to the caller.
  Reply r = a.ts.call("POST", a.path("/alerts/channels/" + gone + "/test"), "", a.admin);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, refusal("the webhook answered 410 Gone"));
  EXPECT_EQ(a.ts.call("POST", "/api/admin/alerts/channels/" + server + "/test", "", a.admin).body,
            kOKBody);
  EXPECT_EQ(good.requests().back().target, "/s");
  // The id has the right form, 12 hex digits, but belongs to no channel, so this is a 404 and not
  // a 400.
  EXPECT_EQ(a.ts.call("POST", a.path("/alerts/channels/0000000000ff/test"), "", a.admin).status,
            404);
}

TEST(AlertsAPI, RefusedWithoutTheAllowanceTheTestShowsTheGuard) {
  TwoOrgs a;
  RecordingHttp hook(standins::always(Answer{}));
  // Saving works without the flag even though the address is internal; the refusal comes only with
  // the test send.
  std::string id = createdID(
      a.ts.call("POST", a.path("/alerts/channels"), webhookBody(hook.url("/"), false), a.admin));
  Reply r = a.ts.call("POST", a.path("/alerts/channels/" + id + "/test"), "", a.admin);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, refusal("not allowed: that address is on an internal network"));
  // No connection at all means the address was checked before dialing, not after the receiver had
  // been reached.
  EXPECT_EQ(hook.connections(), 0);
}

TEST(AlertsAPI, TimingAndTrafficSettingsKeepToTheirRanges) {
  TwoOrgs a;
  const std::string timingMsg =
      "Wait 1 to 120 minutes before alerting, and remind every 0 to 168 hours (0 means no "
      "reminders).";
  const std::string trafficMsg =
      "A spike is 2 to 1000 times the usual traffic (0 turns it off), and the daily amount can't "
      "be negative (0 turns it off).";
  struct Case {
    std::string path, body;
    bool ok;
  };
  // The rows sit on the edges of each range: a wait of 0 or 121 fails while 1 and 120 pass, and a
  // spike factor of 1 fails although 0 and 2 pass. A body without debounceMin is refused too.
  // Order matters, because the last accepted row for each route leaves the values checked at the
  // end.
  const Case cases[] = {
      {"/alerts/settings", "{\"debounceMin\":0,\"repeatHours\":0}", false},
      {"/alerts/settings", "{\"debounceMin\":121,\"repeatHours\":0}", false},
      {"/alerts/settings", "{\"debounceMin\":5,\"repeatHours\":169}", false},
      {"/alerts/settings", "{\"debounceMin\":5,\"repeatHours\":-1}", false},
      {"/alerts/settings", "{\"repeatHours\":4}", false},
      {"/alerts/settings", "{\"debounceMin\":1,\"repeatHours\":0}", true},
      {"/alerts/settings", "{\"debounceMin\":120,\"repeatHours\":168}", true},
      {"/alerts/traffic", "{\"spikeFactor\":1,\"dailyMb\":0}", false},
      {"/alerts/traffic", "{\"spikeFactor\":1001,\"dailyMb\":0}", false},
      {"/alerts/traffic", "{\"spikeFactor\":0,\"dailyMb\":-1}", false},
      {"/alerts/traffic", "{\"spikeFactor\":0,\"dailyMb\":100000001}", false},
      {"/alerts/traffic", "{\"spikeFactor\":0,\"dailyMb\":0}", true},
      {"/alerts/traffic", "{\"spikeFactor\":1000,\"dailyMb\":100000000}", true},
      {"/alerts/traffic", "{\"spikeFactor\":2,\"dailyMb\":500}", true},
  };
  for (const Case& c : cases) {
    // Taken anew in each round, since accepted rows change the organization as the loop goes on.
    Org before = stateOf(a.ts).Orgs.at(0);
    Reply r = a.ts.call("PUT", a.path(c.path), c.body, a.admin);
    Org after = stateOf(a.ts).Orgs.at(0);
    if (c.ok) {
      EXPECT_EQ(r.body, kOKBody) << c.body;
    } else {
      EXPECT_EQ(r.status, 400) << c.body;
      EXPECT_EQ(r.body, refusal(c.path == "/alerts/settings" ? timingMsg : trafficMsg));
      // The whole organization is compared, so a half-applied change would show. With a wait of 5
      // and reminders of 169, the valid 5 must not be stored either.
      EXPECT_EQ(json::encode(after), json::encode(before)) << c.body;
    }
  }
  // The timing values come from an earlier row than the traffic values. That both are still here
  // shows that saving traffic settings leaves the timing alone.
  Org last = stateOf(a.ts).Orgs.at(0);
  EXPECT_EQ(last.AlertDebounceMin, 120);
  EXPECT_EQ(last.AlertRepeatHours, 168);
  EXPECT_EQ(last.TrafficSpikeFactor, 2);
  EXPECT_EQ(last.TrafficDailyMB, 500);
}

}  // namespace
}  // namespace lf::test
