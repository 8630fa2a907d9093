// The notification mail sender against the stand-in mail server: the exact bytes of a message,
// each connection mode, the password kept off unencrypted connections, refusals before any
// connection, and a stalling server that ends at the time limit without holding other requests.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "api/fixtures.hpp"
#include "base/format.hpp"
#include "server/mail/mail.hpp"
#include "standins/smtp_server.hpp"
#include "standins/testcert.hpp"

namespace lf::test {
namespace {

using Stand = SMTPStandIn;

const std::string kTestMailData =
    "From: sender@example.com\r\nTo: admin@example.com\r\nSubject: Lanterfell test email\r\n"
    "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
    "If you can read this, outgoing email works.\r\n.\r\n";

enum class Offer { Plain, StartTLS, ImplicitTLS };

// A stand-in offering TLS as given, requiring the password "mail secret" of "mailer" when
// `login` is set.
Stand::Config server(Offer offer, bool login = false, std::string host = "127.0.0.1",
                     Stand::Stall stall = Stand::Stall::Never) {
  Stand::Config c;
  c.host = std::move(host);
  // Plain matches neither comparison, so both flags stay false; no offer sets both.
  c.implicitTLS = offer == Offer::ImplicitTLS;
  c.offerStartTLS = offer == Offer::StartTLS;
  if (login) {
    // These literals must equal the ones in relay(), or the rows that expect a successful login
    // would be refused.
    c.user = "mailer";
    c.pass = "mail secret";
  }
  c.stall = stall;
  return c;
}

// Mail settings with the mode, and the stand-in's login when `login` is set; an empty host
// means 127.0.0.1.
SMTP relay(std::string mode, bool login = false, std::string host = "") {
  SMTP s;
  s.Host = std::move(host);
  s.Mode = std::move(mode);
  if (login) {
    s.User = "mailer";
    s.Pass = "mail secret";
  }
  return s;
}

// A test server that trusts the stand-in's certificate (or, unless `trusted`, another one), with
// its mail settings pointing there.
struct MailSetup {
  explicit MailSetup(Stand::Config config, SMTP smtp = relay(""),
                     std::chrono::milliseconds timeout = std::chrono::seconds(30),
                     bool trusted = true)
      : stand(std::move(config)),
        ts(optionsFor(trusted ? stand.caFile() : stranger.certFile(), timeout)) {
    admin = cookieOf(adminCookie(ts));
    if (smtp.Host.empty()) {
      smtp.Host = "127.0.0.1";
    }
    if (smtp.Port == 0) {
      smtp.Port = stand.port();
    }
    if (smtp.From.empty()) {
      smtp.From = "sender@example.com";
    }
    changeSettings(ts, admin, [&](Settings& s) { s.SMTP = smtp; });
  }

  // Static because it runs in the initializer list, before ts and admin exist.
  static Options optionsFor(const std::string& caFile, std::chrono::milliseconds timeout) {
    Options o = TestServer::testOptions();
    o.MailCAFile = caFile;
    o.MailTimeout = timeout;
    return o;
  }

  // The request names no recipient; the tests expect the mail to go to the signed-in admin's
  // address.
  Reply testMail() { return ts.call("POST", "/api/admin/settings/test-mail", "", admin); }

  Stand stand;
  TestCert stranger;
  TestServer ts;
  Headers admin;
};

TEST(Mail, TestMailGoesOutInEveryMode) {
  struct Row {
    std::string name;
    Stand::Config stand;
    SMTP smtp;
    bool tls;
    // Kept apart from tls because implicit TLS is encrypted without the command ever being sent:
    // true, false.
    bool startTLSSent;
  };
  // The expected flags follow from offer and mode together: the same StartTLS offer gives true,
  // true under the empty mode and false, false under none.
  const std::vector<Row> rows = {
      {"empty mode upgrades when offered", server(Offer::StartTLS), relay(""), true, true},
      {"starttls stays plain when not offered", server(Offer::Plain), relay("starttls"), false,
       false},
      {"tls from the first byte", server(Offer::ImplicitTLS), relay("tls"), true, false},
      {"none never upgrades", server(Offer::StartTLS), relay("none"), false, false},
      {"password inside STARTTLS", server(Offer::StartTLS, true), relay("", true), true, true},
      {"password in clear to a loopback host", server(Offer::Plain, true), relay("none", true),
       false, false},
      {"IPv6 host in brackets, verified", server(Offer::ImplicitTLS, false, "::1"),
       relay("tls", false, "::1"), true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MailSetup m(row.stand, row.smtp);
    Reply r = m.testMail();
    EXPECT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(m.stand.waitIdle());
    auto sessions = m.stand.sessions();
    ASSERT_EQ(sessions.size(), 1u);
    const auto& s = sessions[0];
    EXPECT_EQ(s.data, std::vector<std::string>{kTestMailData});
    EXPECT_EQ(s.mailFrom, "sender@example.com");
    EXPECT_EQ(s.rcptTo, std::vector<std::string>{"admin@example.com"});
    EXPECT_EQ(s.tls, row.tls);
    EXPECT_EQ(s.received.find("STARTTLS") != std::string::npos, row.startTLSSent);
    EXPECT_EQ(s.authenticated, !row.smtp.User.empty());
    EXPECT_TRUE(s.quit);
  }
}

TEST(Mail, MessageIsOneRecipientWithOneSubjectLineDotStuffedAndCRLF) {
  MailSetup m(server(Offer::Plain));
  Status sent = smtpSend(m.ts.server(), "someone@example.org", "Alert\r\nBcc: all@example.org\nnow",
                         ".first\nsecond\r\n.\r\nthird\rlast");
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_TRUE(m.stand.waitIdle());
  auto sessions = m.stand.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  // The envelope still has one recipient: the Bcc text in the subject added nobody.
  EXPECT_EQ(sessions[0].rcptTo, std::vector<std::string>{"someone@example.org"});
  EXPECT_EQ(sessions[0].data, std::vector<std::string>{
                                  "From: sender@example.com\r\nTo: someone@example.org\r\n"
                                  "Subject: Alert Bcc: all@example.org now\r\nMIME-Version: 1.0\r\n"
                                  "Content-Type: text/plain; charset=utf-8\r\n\r\n"
                                  "..first\r\nsecond\r\n..\r\nthird\r\nlast\r\n.\r\n"});
}

// 0.0.0.0 reaches this machine's loopback listeners, yet it is no loopback name, so the
// sender must treat it as a remote server.
TEST(Mail, PasswordNeverCrossesAnUnencryptedConnectionToAnotherHost) {
  const std::string refusal =
      "Won't send the mail password to 0.0.0.0 over an unencrypted connection: choose mode "
      "starttls or tls, with a mail server that supports it";
  {
    // Mode none rules out encryption from the settings alone, so no connection is needed to
    // refuse.
    MailSetup m(server(Offer::Plain, true), relay("none", true, "0.0.0.0"));
    EXPECT_EQ(m.testMail().body, errorBody(refusal));
    EXPECT_TRUE(m.stand.sessions().empty()) << "refused before connecting";
  }
  {
    // The empty mode has to connect first, since only the EHLO answer tells whether STARTTLS is
    // offered. The refusal then comes after EHLO and before AUTH.
    MailSetup m(server(Offer::Plain, true), relay("", true, "0.0.0.0"));
    EXPECT_EQ(m.testMail().body, errorBody(refusal));
    ASSERT_TRUE(m.stand.waitIdle());
    auto sessions = m.stand.sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_NE(sessions[0].received.find("EHLO localhost\r\n"), std::string::npos);
    EXPECT_EQ(sessions[0].received.find("AUTH"), std::string::npos) << sessions[0].received;
    EXPECT_TRUE(sessions[0].data.empty());
  }
  {
    // The same host and mode succeed once STARTTLS is offered: the rule is about the connection,
    // not the host alone.
    MailSetup m(server(Offer::StartTLS, true), relay("", true, "0.0.0.0"));
    EXPECT_EQ(m.testMail().status, 200);
    ASSERT_TRUE(m.stand.waitIdle());
    auto sessions = m.stand.sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(sessions[0].authenticated);
    EXPECT_FALSE(sessions[0].authInClear);
  }
}

TEST(Mail, FailuresAnswerTheSendersError) {
  {
    // A bare TestServer, as MailSetup would store mail settings.
    TestServer ts;
    Headers admin = cookieOf(adminCookie(ts));
    EXPECT_EQ(ts.call("POST", "/api/admin/settings/test-mail", "", admin).body,
              errorBody("Email is not set up yet. Set it up under Server, Settings."));
  }
  {
    SMTP wrong = relay("none", true);
    wrong.Pass = "wrong";
    MailSetup m(server(Offer::Plain, true), wrong);
    Reply r = m.testMail();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorBody("Mail server 127.0.0.1:" + std::to_string(m.stand.port()) +
                                " refused AUTH: 535 5.7.8 Bad credentials"));
    ASSERT_TRUE(m.stand.waitIdle());
    EXPECT_TRUE(m.stand.sessions().at(0).data.empty());
  }
  for (auto [offer, mode] :
       {std::pair{Offer::StartTLS, ""}, std::pair{Offer::ImplicitTLS, "tls"}}) {
    SCOPED_TRACE(mode);
    // The timeout is spelled out only to reach the last argument, which makes the server trust the
    // wrong certificate.
    MailSetup m(server(offer), relay(mode), std::chrono::seconds(30), false);
    Reply r = m.testMail();
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.body.starts_with(R"({"error":"Mail server 127.0.0.1:)")) << r.body;
    EXPECT_NE(r.body.find("SSL certificate problem"), std::string::npos) << r.body;
    ASSERT_TRUE(m.stand.waitIdle());
    auto sessions = m.stand.sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(sessions[0].data.empty()) << "an unverified server gets no mail";
    // With STARTTLS the greeting and EHLO precede the handshake, so a session exists; what must be
    // absent is anything of the mail itself.
    EXPECT_EQ(sessions[0].received.find("MAIL FROM"), std::string::npos);
  }
}

// Whatever step the server refuses, the error carries its reply line as it was sent.
TEST(Mail, ARefusalAtAnyStepShowsTheServersReply) {
  struct Row {
    Stand::Step step;
    std::string reply;
    std::string refused;  // the step as the error names it
    // Rows with three values get these defaults. The STARTTLS and AUTH rows override them, because
    // those steps aren't reached without the offer or a login.
    Stand::Config stand = server(Offer::Plain);
    SMTP smtp = relay("");
  };
  // The STARTTLS row has a password and a host that isn't loopback, yet expects the server's 454
  // reply rather than the sender's own refusal about unencrypted connections.
  const std::vector<Row> rows = {
      {Stand::Step::Greeting, "554 5.3.2 standin.test is not accepting mail", "the connection"},
      // libcurl falls back from EHLO to HELO, so the last refusal answers HELO.
      {Stand::Step::Hello, "550 5.7.1 no mail from your network", "HELO"},
      {Stand::Step::StartTLS, "454 4.7.0 TLS not available now", "STARTTLS",
       server(Offer::StartTLS, true), relay("", true, "0.0.0.0")},
      {Stand::Step::Auth, "535 5.7.8 authentication credentials invalid", "AUTH",
       server(Offer::Plain, true), relay("none", true)},
      {Stand::Step::Mail, "553 5.7.1 sender not allowed here", "MAIL"},
      {Stand::Step::Rcpt, "550 5.1.1 no such user here", "RCPT"},
      {Stand::Step::Data, "554 5.5.1 no valid recipients", "DATA"},
      {Stand::Step::Message, "554 5.7.1 message content rejected", "the message"},
  };
  for (Row row : rows) {
    SCOPED_TRACE(row.reply);
    row.stand.refuseAt = row.step;
    row.stand.refusal = row.reply;
    // Repeats MailSetup's default for an empty host, so the expected text names the host that was
    // stored.
    std::string host = row.smtp.Host.empty() ? "127.0.0.1" : row.smtp.Host;
    MailSetup m(row.stand, row.smtp);
    Reply r = m.testMail();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorBody("Mail server " + host + ":" + std::to_string(m.stand.port()) +
                                " refused " + row.refused + ": " + row.reply));
    ASSERT_TRUE(m.stand.waitIdle());
  }
}

TEST(Mail, AddressesThatWouldBreakTheEnvelopeAreRefusedBeforeConnecting) {
  MailSetup m(server(Offer::Plain));
  // The explicit length keeps the string from ending at its embedded NUL.
  const std::vector<std::string> recipients = {
      "a@example.org\r\nRCPT TO:<b@example.org>", "a@example.org\n",
      std::string("a@exa\0mple.org", 15), "a@example.org> NOTIFY=NEVER"};
  for (const std::string& to : recipients) {
    Status sent = smtpSend(m.ts.server(), to, "subject", "body");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(),
              "can't send mail to " + quote(to) +
                  ": the address holds a line break, control character or angle bracket");
  }
  // Writes the sender straight into the state, without a settings request. The recipient below is
  // valid, so the error can only concern the sender.
  changeState(m.ts, [](state& st) { st.Settings.SMTP.From = "me@example.org\r\nBcc: x@y"; });
  Status sent = smtpSend(m.ts.server(), "a@example.org", "subject", "body");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(),
            "the sender address \"me@example.org\\r\\nBcc: x@y\" holds a line break, control "
            "character or angle bracket; correct it under Server, Settings");
  // Covers the refused recipients and the refused sender together: none of them opened a
  // connection.
  EXPECT_TRUE(m.stand.sessions().empty());
}

TEST(Mail, StallingServerEndsAtTheLimitWithoutHoldingOtherRequests) {
  // One stall comes before any SMTP exchange and one after the message was handed over, so the
  // limit must hold at both ends of the dialogue.
  for (auto stall : {Stand::Stall::BeforeGreeting, Stand::Stall::AfterData}) {
    SCOPED_TRACE(stall == Stand::Stall::BeforeGreeting ? "before greeting" : "after data");
    MailSetup m(server(Offer::Plain, false, "127.0.0.1", stall), relay(""),
                std::chrono::seconds(3));
    auto start = std::chrono::steady_clock::now();
    // testMail blocks until the reply, so it needs its own thread. The future is declared after m
    // and its destructor waits for that thread, so m outlives the call.
    auto mail = std::async(std::launch::async, [&] { return m.testMail(); });
    // While the mail waits on the server, other requests are answered.
    Reply other = m.ts.call("GET", "/api/admin/settings", "", m.admin);
    EXPECT_EQ(other.status, 200);
    // A zero wait that times out shows the mail was still pending when the other reply had already
    // arrived.
    EXPECT_EQ(mail.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    Reply r = mail.get();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorBody("Mail server 127.0.0.1:" + std::to_string(m.stand.port()) +
                                " did not finish within 3 seconds"));
    // Ending much before 3 seconds would mean something other than the limit stopped the mail; the
    // upper bound leaves 2 seconds of slack.
    EXPECT_GE(took, std::chrono::milliseconds(2500));
    EXPECT_LT(took, std::chrono::seconds(5));
  }
}

}  // namespace
}  // namespace lf::test
