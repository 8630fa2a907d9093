// The notification mail's pure parts: the message text, the subject cleaning, the refusals of
// text that would leave its header line, the port defaults and which hosts count as loopback.

#include "server/mail/mail.hpp"

#include <gtest/gtest.h>

#include "base/smtp.hpp"

namespace lf {
namespace {

TEST(MailText, MessageIsExactlyTheFiveHeadersAndTheBody) {
  // The line feed inside the body stays bare; only the closing CRLF is added.
  auto m = mailMessage("from@example.com", "to@example.org", "Hi", "Body\nline");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m,
            "From: from@example.com\r\nTo: to@example.org\r\nSubject: Hi\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\nBody\nline\r\n");
}

TEST(MailText, SubjectBecomesOneLine) {
  // A CRLF pair counts as one break and becomes one space, not two.
  EXPECT_EQ(cleanSubject("a\r\nb\nc\rd"), "a b cd");
  EXPECT_EQ(cleanSubject("tab\tstays"), "tab\tstays");
}

TEST(MailText, TextThatWouldLeaveItsLineIsRefused) {
  struct Case {
    std::string from, to, subject;
  };
  // The two texts with a NUL byte are built with an explicit length of 5, because a plain literal
  // would end at the NUL and the case would test nothing. Angle brackets are refused in addresses
  // since they could close the address early and let further words follow it.
  const Case refused[] = {
      {"a@x\r\nBcc: b@y", "to@y", "s"},
      {"a@x", "to@y\nBcc: b@y", "s"},
      {"a@x", "to@y\r", "s"},
      {"a@x", std::string("to@y\0", 5), "s"},
      {"a@x", "to@y> NOTIFY=NEVER", "s"},
      {"<a@x", "to@y", "s"},
      {"a@x", "to@y", std::string("s\0Bcc", 5)},
      {"a@x", "to@y", "s\x1b[2J"},
      {"a@x", "to@y", "s\x7f"},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(mailMessage(c.from, c.to, c.subject, "body")) << c.from << c.to << c.subject;
  }
  // The limits on header text do not reach the body, where control bytes and a line with a single
  // dot are accepted. An empty sender and a subject with a tab or a line break are no reason to
  // refuse either.
  EXPECT_TRUE(mailMessage("", "to@y", "s\tt\r\nu", "body\x01\r\n.\r\n"));
}

TEST(MailSettings, PortDefaultsFollowTheMode) {
  // Port 0 means not set: only "tls" then leads to 465, any other mode here to 587. An explicit
  // port wins over the mode, as 2525 shows.
  const std::tuple<int64_t, std::string, int64_t> cases[] = {
      {0, "", 587}, {0, "starttls", 587}, {0, "none", 587}, {0, "tls", 465}, {2525, "tls", 2525},
  };
  for (const auto& [port, mode, want] : cases) {
    SMTP s;
    s.Port = port;
    s.Mode = mode;
    EXPECT_EQ(mailPort(s), want) << port << " " << mode;
  }
}

TEST(MailSettings, ConfiguredWhenAHostIsSet) {
  Settings s;
  EXPECT_FALSE(mailConfigured(s));
  s.SMTP.Host = "mail.example.com";
  EXPECT_TRUE(mailConfigured(s));
}

TEST(MailSettings, LoopbackHosts) {
  for (std::string_view host : {"localhost", "LocalHost", "127.0.0.1", "127.1.2.3", "::1",
                                "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(smtp::isLoopbackHost(host)) << host;
  }
  // Wildcard addresses are not loopback, and a name must be localhost as a whole, not merely begin
  // with it.
  for (std::string_view host : {"0.0.0.0", "::", "mail.example.com", "localhost.example.com",
                                "10.0.0.1", "128.0.0.1", "", "::2"}) {
    EXPECT_FALSE(smtp::isLoopbackHost(host)) << host;
  }
}

}  // namespace
}  // namespace lf
