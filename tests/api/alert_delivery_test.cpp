// Alert delivery on the wire: the exact request of every channel kind as the stand-ins receive
// it, how answers are judged, what the outbound guard refuses, and texts from names that must
// stay inside their header.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "api/fixtures.hpp"
#include "server/alerts/alert_delivery.hpp"
#include "standins/recording_http.hpp"
#include "standins/smtp_server.hpp"
#include "standins/vintrel_standin.hpp"

namespace lf::test {
namespace {

using standins::Answer;
using standins::RecordedRequest;
using standins::RecordingHttp;
using standins::VintrelStandin;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// 2026-12-20 12:00:00 UTC and five minutes later.
const Time kSince = Time::fromUnix(1797768000);
const Time kNow = Time::fromUnix(1797768300);

class AlertDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    // The since text is written in the local zone; pin it for exact bodies.
    setenv("TZ", "UTC0", 1);
    // Makes the C library read the changed TZ; without it a zone loaded earlier could stay in use.
    // The setting is not undone and lasts for the rest of the process.
    tzset();
  }
};

// The name also goes into the message, so a test that passes an awkward name exercises both texts.
// The key stays port:m1 whatever the name.
alertNote note(const std::string& status, const std::string& name = "web") {
  return alertNote{.Key = "port:m1",
                   .Status = status,
                   .Org = "Acme",
                   .Kind = "port",
                   .Name = name,
                   .Message = name + " can't listen: address in use",
                   .Since = kSince,
                   .Time = kNow};
}

AlertChannel channel(const std::string& kind, const std::string& target) {
  return AlertChannel{.ID = "c0ffee000001",
                      .Name = "ops",
                      .Kind = kind,
                      .Target = target,
                      .AllowPrivate = true,
                      .Enabled = true};
}

// A sender with nothing configured, enough for HTTP channels whose target is a literal address.
alertSender noMail() { return alertSender{}; }

std::string hostOf(const RecordingHttp& h) { return "127.0.0.1:" + std::to_string(h.port()); }

TEST_F(AlertDelivery, WebhookFormatsAreSentByteForByte) {
  RecordingHttp hook(standins::always(Answer{}));
  struct Case {
    std::string format, status, contentType, body;
    Pairs extra;
  };
  // These are kSince and kNow in UTC, 300 seconds apart.
  const std::string since = "2026-12-20T12:00:00Z", now = "2026-12-20T12:05:00Z";
  const Case cases[] = {
      {"json",
       "firing",
       "application/json",
       "{\"key\":\"port:m1\",\"status\":\"firing\",\"org\":\"Acme\",\"kind\":\"port\","
       "\"name\":\"web\",\"message\":\"web can't listen: address in use\",\"since\":\"" +
           since + "\",\"time\":\"" + now + "\"}",
       {}},
      {"slack",
       "firing",
       "application/json",
       "{\"text\":\"[Lanterfell] Problem: web\\nProblem: web can't listen: address in use\"}",
       {}},
      {"discord",
       "resolved",
       "application/json",
       "{\"content\":\"[Lanterfell] Resolved: web\\nResolved: web can't listen: address in "
       "use\"}",
       {}},
      {"ntfy",
       "firing",
       "text/plain",
       "Problem: web can't listen: address in use",
       {{"Title", "[Lanterfell] Problem: web"}, {"Priority", "high"}, {"Tags", "rotating_light"}}},
      {"ntfy",
       "resolved",
       "text/plain",
       "Resolved: web can't listen: address in use",
       {{"Title", "[Lanterfell] Resolved: web"},
        {"Priority", "default"},
        {"Tags", "white_check_mark"}}},
  };
  for (const Case& c : cases) {
    // The target carries a query string to show that path and query reach the receiver unchanged.
    AlertChannel ch = channel("webhook", hook.url("/hooks/T1?x=1"));
    ch.Format = c.format;
    ASSERT_TRUE(send(noMail(), ch, note(c.status))) << c.format;
    // One recorder serves all cases, so the newest request is the one this case sent.
    RecordedRequest got = hook.requests().back();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/hooks/T1?x=1");
    EXPECT_EQ(got.body, c.body) << c.format;
    // The pairs are compared as a list, so a missing, additional or reordered header fails the
    // test. The format's own headers belong between Content-Type and Content-Length.
    Pairs want = {{"Host", hostOf(hook)},
                  {"Accept", "*/*"},
                  {"Connection", "close"},
                  {"Content-Type", c.contentType}};
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    want.emplace_back("Content-Length", std::to_string(c.body.size()));
    EXPECT_EQ(got.headers, want) << c.format << " " << c.status;
  }
}

TEST_F(AlertDelivery, WebhookAnswersOfThreeHundredAndAboveFail) {
  RecordingHttp elsewhere(standins::always(Answer{}));
  struct Case {
    Answer answer;
    std::string message;
  };
  // The redirect points at a second recorder so that following it would be noticed. The literal of
  // the 500 case is split because E is a hex digit and would otherwise become part of the \x01
  // escape; that control character is expected as a space in the message.
  const Case cases[] = {
      {{.status = 302, .reason = "Found", .headers = {{"Location", elsewhere.url("/")}}},
       "the webhook answered 302 Found"},
      {{.status = 404, .reason = "Not Found"}, "the webhook answered 404 Not Found"},
      {{.status = 500,
        .reason = "Internal\x01"
                  "Error"},
       "the webhook answered 500 Internal Error"},
  };
  for (const Case& c : cases) {
    RecordingHttp hook(standins::always(c.answer));
    auto sent = send(noMail(), channel("webhook", hook.url("/h")), note("firing"));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), c.message);
  }
  EXPECT_EQ(elsewhere.connections(), 0) << "a redirect was followed";
}

// The server's own sender looks names up ("localhost", from /etc/hosts) on its look-up executor.
TEST_F(AlertDelivery, GuardRefusesInternalAddressesUnlessTheChannelAllowsThem) {
  TestServer ts;
  const alertSender sender = serverSender(ts.server());
  RecordingHttp hook(standins::always(Answer{}));
  // Both targets lead to the same listener, once as a literal address and once as a name that has
  // to be looked up before its address can be judged.
  const std::vector<std::string> targets = {
      hook.url("/h"), "http://localhost:" + std::to_string(hook.port()) + "/h"};
  for (const std::string& target : targets) {
    for (std::string kind : {"webhook", "vintrel", "topic"}) {
      AlertChannel ch = channel(kind, target);
      ch.Topic = "ops";
      ch.AllowPrivate = false;
      auto sent = send(sender, ch, note("firing"));
      ASSERT_FALSE(sent) << kind << " " << target;
      EXPECT_EQ(sent.error().message(), "not allowed: that address is on an internal network");
    }
  }
  // Six sends were refused, two targets times three kinds, and none may even have opened a
  // connection: the guard has to act before connecting.
  EXPECT_EQ(hook.connections(), 0);
  for (const std::string& target : targets) {
    auto sent = send(sender, channel("webhook", target), note("firing"));
    EXPECT_TRUE(sent) << target << ": " << sent.error().message();
  }
  // The same two targets work once the channel allows private addresses, so the refusals above
  // came from the guard and not from an unreachable listener.
  EXPECT_EQ(hook.connections(), 2);
}

TEST_F(AlertDelivery, VintrelAlertsAreRaisedAndClearedByKey) {
  VintrelStandin v;
  // The base address ends in two slashes, yet the request must go to /api/v1/alerts, so trailing
  // slashes may not end up in the path.
  AlertChannel ch = channel("vintrel", v.url("//"));
  ch.Token = std::string(VintrelStandin::kPlainKey);
  // An empty policy is still sent as a field when an alert is raised; the resolving and the test
  // requests have no such field.
  ch.Policy = "";

  ASSERT_TRUE(send(noMail(), ch, note("firing")));
  RecordedRequest raised = v.requests().back();
  EXPECT_EQ(raised.target, "/api/v1/alerts");
  const std::string body =
      "{\"source\":\"lanterfell\",\"severity\":\"critical\",\"key\":\"lanterfell:port:m1\","
      "\"summary\":\"web: web can't listen: address in use\",\"detail\":\"Organization: "
      "Acme\\nSince: Sun, 20 Dec 2026 12:00:00 UTC\",\"policy\":\"\"}";
  EXPECT_EQ(raised.body, body);
  const Pairs headers = {{"Host", v.url().substr(7)},
                         {"Accept", "*/*"},
                         {"Connection", "close"},
                         {"Content-Type", "application/json"},
                         {"Authorization", "Bearer " + std::string(VintrelStandin::kPlainKey)},
                         {"Content-Length", std::to_string(body.size())}};
  EXPECT_EQ(raised.headers, headers);
  EXPECT_EQ(v.openAlerts().count("lanterfell:port:m1"), 1u);

  ASSERT_TRUE(send(noMail(), ch, note("resolved")));
  EXPECT_EQ(v.requests().back().body,
            "{\"status\":\"resolved\",\"source\":\"lanterfell\",\"key\":\"lanterfell:port:m1\"}");
  EXPECT_TRUE(v.openAlerts().empty());

  // A test raises an "info" alert and resolves it under the same key.
  size_t before = v.requests().size();
  // One send makes two requests here. Their key comes from the channel's id and not from an
  // organization's problem, so a test can't touch a real alert.
  ASSERT_TRUE(send(noMail(), ch, testNote("Acme", kNow)));
  auto all = v.requests();
  // With two requests recorded so far, the test alert's are at index 2 and 3.
  ASSERT_EQ(all.size(), before + 2);
  EXPECT_EQ(all[before].body,
            "{\"source\":\"lanterfell\",\"summary\":\"Lanterfell test alert\",\"severity\":"
            "\"info\",\"key\":\"lanterfell:test:c0ffee000001\",\"detail\":\"This is a test alert "
            "from Lanterfell. If you can read this, the channel works.\"}");
  EXPECT_EQ(all[before + 1].body,
            "{\"status\":\"resolved\",\"source\":\"lanterfell\",\"key\":"
            "\"lanterfell:test:c0ffee000001\"}");
  EXPECT_TRUE(v.openAlerts().empty());
}

TEST_F(AlertDelivery, VintrelAndTopicAnswersAreJudged) {
  VintrelStandin v;
  struct Case {
    std::string kind, token;
    std::optional<Answer> forced;
    std::string message;  // empty: success
  };
  const std::string plainKey(VintrelStandin::kPlainKey);
  const Case cases[] = {
      {"vintrel", "wrong", std::nullopt, "Vintrel rejected the API key"},
      {"vintrel", plainKey, Answer{.status = 403, .reason = "Forbidden"},
       "Vintrel rejected the API key"},
      {"vintrel", plainKey, Answer{.status = 503, .reason = "Service Unavailable", .body = "x"},
       "Vintrel answered 503 Service Unavailable"},
      {"vintrel", plainKey, Answer{.status = 301, .reason = "Moved Permanently"},
       "Vintrel answered 301 Moved Permanently"},
      {"topic", "wrong", std::nullopt, "Vintrel rejected the API key"},
      {"topic", "", Answer{.status = 500, .reason = "Internal Server Error"},
       "Vintrel answered 500 Internal Server Error"},
      {"topic", "", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // Set for every case, also when empty, so that the answer forced by the case before does not
    // linger.
    v.force(c.forced);
    AlertChannel ch = channel(c.kind, v.url());
    ch.Token = c.token;
    ch.Topic = "ops";
    auto sent = send(noMail(), ch, note("firing"));
    // Success is mapped to the empty text, which lets one comparison cover both outcomes.
    EXPECT_EQ(sent ? "" : sent.error().message(), c.message) << c.kind << " " << c.token;
  }
}

TEST_F(AlertDelivery, TopicPushesCarryTheirHeaders) {
  VintrelStandin v;
  AlertChannel ch = channel("topic", v.url("/"));
  ch.Topic = "ops-alerts";
  ch.Token = std::string(VintrelStandin::kPlainKey);
  ASSERT_TRUE(send(noMail(), ch, note("firing")));
  RecordedRequest got = v.requests().back();
  // Unlike the mail and the raised alert, the push text names the organization but not the time
  // the problem began.
  const std::string body = "Problem: web can't listen: address in use\n\nOrganization: Acme";
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/ops-alerts");
  EXPECT_EQ(got.body, body);
  // There is no Content-Type here, and a firing push is "urgent" where the ntfy webhook says
  // "high".
  const Pairs want = {{"Host", v.url().substr(7)},
                      {"Accept", "*/*"},
                      {"Connection", "close"},
                      {"Title", "[Lanterfell] Problem: web"},
                      {"Priority", "urgent"},
                      {"Tags", "rotating_light"},
                      {"Authorization", "Bearer " + ch.Token},
                      {"Content-Length", std::to_string(body.size())}};
  EXPECT_EQ(got.headers, want);

  // Without a token there is no Authorization header; a resolved notice is not urgent.
  ch.Token.clear();
  ASSERT_TRUE(send(noMail(), ch, note("resolved")));
  got = v.requests().back();
  EXPECT_FALSE(got.has("Authorization"));
  EXPECT_EQ(got.header("Priority"), "default");
  EXPECT_EQ(got.header("Tags"), "white_check_mark");
  EXPECT_EQ(got.header("Title"), "[Lanterfell] Resolved: web");
}

// A name with a line break stays one header line: CRs are dropped and every other control
// character becomes a space, so no header is ever added.
TEST_F(AlertDelivery, LineBreaksInNamesNeverAddAHeader) {
  VintrelStandin v;
  RecordingHttp hook(standins::always(Answer{}));
  // The CR vanishes and the LF and \x01 each become a space, so the title ends in "web X-Injected:
  // 1 Bcc: me", all on one line.
  const std::string name = "web\r\nX-Injected: 1\nBcc:\x01me";
  AlertChannel topic = channel("topic", v.url());
  topic.Topic = "ops";
  AlertChannel ntfy = channel("webhook", hook.url("/h"));
  ntfy.Format = "ntfy";
  ASSERT_TRUE(send(noMail(), topic, note("firing", name)));
  ASSERT_TRUE(send(noMail(), ntfy, note("firing", name)));
  struct Sent {
    RecordedRequest request;
    size_t headers;  // Host, Accept, Connection, [Content-Type,] Title, Priority, Tags, length
  };
  // The topic push has seven headers because it sends no Content-Type and no token is set; the
  // ntfy webhook has eight. The exact count also catches an added header under a name not looked
  // for.
  for (const Sent& s : {Sent{v.requests().back(), 7}, Sent{hook.requests().back(), 8}}) {
    EXPECT_FALSE(s.request.has("X-Injected"));
    EXPECT_FALSE(s.request.has("Bcc"));
    EXPECT_EQ(s.request.header("Title"), "[Lanterfell] Problem: web X-Injected: 1 Bcc: me");
    EXPECT_EQ(s.request.headers.size(), s.headers);
  }
}

TEST_F(AlertDelivery, EmailGoesToEveryAddressThroughTheMailSender) {
  SMTPStandIn smtp(SMTPStandIn::Config{});
  TestServer ts;
  changeSettings(ts, cookieOf(adminCookie(ts)), [&](Settings& s) {
    s.SMTP.Host = "127.0.0.1";
    s.SMTP.Port = smtp.port();
    s.SMTP.From = "lf@example.com";
    s.SMTP.Mode = "none";
  });
  // Stray spaces and an empty entry between the commas must be ignored, which leaves two
  // addresses.
  AlertChannel ch = channel("email", " a@example.com,, b@example.com ");
  ASSERT_TRUE(send(serverSender(ts.server()), ch, note("firing")));
  ASSERT_TRUE(smtp.waitIdle());
  auto sessions = smtp.sessions();
  ASSERT_EQ(sessions.size(), 2u);
  const std::string body =
      "Problem: web can't listen: address in use\r\n\r\nOrganization: Acme\r\nSince: Sun, 20 "
      "Dec 2026 12:00:00 UTC\r\n";
  for (size_t i = 0; i < 2; ++i) {
    std::string to = i == 0 ? "a@example.com" : "b@example.com";
    // Each address gets a session of its own with itself as the only recipient, and the To header
    // names nobody else.
    EXPECT_EQ(sessions[i].rcptTo, std::vector<std::string>{to});
    ASSERT_EQ(sessions[i].data.size(), 1u);
    // The recorded data includes the line with a single dot that ends an SMTP message. Lines end
    // in CRLF throughout, also where the note's texts are joined.
    EXPECT_EQ(sessions[i].data[0],
              "From: lf@example.com\r\nTo: " + to +
                  "\r\nSubject: [Lanterfell] Problem: web\r\nMIME-Version: 1.0\r\n"
                  "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
                  body + "\r\n.\r\n");
  }

  // Every address is tried; the error is the failures alone, in address order.
  ch.Target = "bad<x@example.com>, c@example.com, also bad <y@example.com>";
  auto sent = send(serverSender(ts.server()), ch, note("resolved"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(),
            "can't send mail to \"bad<x@example.com>\": the address holds a line break, control "
            "character or angle bracket\ncan't send mail to \"also bad <y@example.com>\": the "
            "address holds a line break, control character or angle bracket");
  ASSERT_TRUE(smtp.waitIdle());
  EXPECT_EQ(smtp.sessions().size(), 3u);
}

TEST_F(AlertDelivery, AFailingChannelIsLoggedAndTheNextOneTried) {
  RecordingHttp broken(standins::always(Answer{.status = 500, .reason = "Internal Server Error"}));
  RecordingHttp fine(standins::always(Answer{}));
  AlertChannel first = channel("webhook", broken.url("/"));
  // Quotes and a line break in the name must show up escaped in the log, so the entry stays on one
  // line.
  first.Name = "ops \"primary\"\n";
  AlertChannel second = channel("webhook", fine.url("/"));
  testing::internal::CaptureStderr();
  // Delivery hands back no error here, so the failure is looked for in the captured stderr. The
  // search text starts with a space and leaves whatever precedes it in the log line open.
  deliver(noMail(), delivery{note("firing"), {first, second}});
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" alert channel \"ops \\\"primary\\\"\\n\": the webhook answered 500 "
                     "Internal Server Error\n"),
            std::string::npos)
      << log;
  // Exactly one request each: the failing channel is not retried within the delivery, and it does
  // not keep the second from its turn.
  EXPECT_EQ(broken.requests().size(), 1u);
  EXPECT_EQ(fine.requests().size(), 1u);
}

TEST_F(AlertDelivery, UnknownKindFails) {
  // The target is a well-formed address and private ones are allowed, so the kind alone is what
  // the error is about.
  auto sent = send(noMail(), channel("pager", "http://127.0.0.1:1/"), note("firing"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "unknown channel kind");
}

}  // namespace
}  // namespace lf::test
