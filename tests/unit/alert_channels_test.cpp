// The check a channel passes before it is stored, and the listed form of a channel.

#include "server/alerts/alert_channels.hpp"

#include <gtest/gtest.h>

namespace lf {
namespace {

constexpr std::string_view kPrivateNeedsAdmin =
    "sending to private addresses (like a service on your home network) needs a server "
    "administrator to allow it for this organization";

TEST(AlertChannels, RefusedWithTheirMessages) {
  struct Case {
    AlertChannel ch;
    bool trusted;
    std::string_view message;
  };
  const std::string vintrelAddress = "enter Vintrel's address, such as https://vintrel.example.com";
  const Case cases[] = {
      {{.Kind = "email", .Target = "a@example.com,,b@example.com"},
       false,
       "enter one or more email addresses, separated by commas"},
      {{.Kind = "email", .Target = "nobody"},
       false,
       "enter one or more email addresses, separated by commas"},
      {{.Kind = "email", .Target = "a@example.com\r\nBcc: x@example.com"},
       false,
       "enter one or more email addresses, separated by commas"},
      {{.Kind = "email", .Target = "A <a@example.com>"},
       false,
       "enter one or more email addresses, separated by commas"},
      {{.Kind = "webhook", .Target = "ftp://example.com/x"},
       false,
       "the webhook must be an http:// or https:// URL"},
      {{.Kind = "webhook", .Target = "hooks.example.com/x"},
       false,
       "the webhook must be an http:// or https:// URL"},
      {{.Kind = "webhook", .Target = "https://hooks.example.com/x", .Format = "xml"},
       false,
       "format must be json, slack, discord or ntfy"},
      {{.Kind = "vintrel", .Target = "vintrel.example.com", .Token = "k"}, false, vintrelAddress},
      {{.Kind = "vintrel", .Target = "https://v.example.com", .Token = "  "},
       false,
       "enter an API key from Vintrel's Account page"},
      {{.Kind = "topic", .Target = "mailto:x@example.com", .Topic = "ops"}, false, vintrelAddress},
      {{.Kind = "topic", .Target = "https://v.example.com", .Topic = "a/b"},
       false,
       "a topic is 1 to 64 letters, digits, - or _"},
      {{.Kind = "topic", .Target = "https://v.example.com", .Topic = std::string(65, 'a')},
       false,
       "a topic is 1 to 64 letters, digits, - or _"},
      {{.Kind = "topic", .Target = "https://v.example.com", .Topic = "ops\nX: y"},
       false,
       "a topic is 1 to 64 letters, digits, - or _"},
      {{.Kind = "sms", .Target = "+15555550100"},
       true,
       "a channel is an email, a webhook, a Vintrel server or a Vintrel topic"},
      {{.Kind = "webhook", .Target = "http://192.168.1.10/hook", .AllowPrivate = true},
       false,
       kPrivateNeedsAdmin},
  };
  for (const Case& c : cases) {
    AlertChannel ch = c.ch;
    auto ok = validateChannel(ch, c.trusted);
    ASSERT_FALSE(ok) << c.ch.Kind << " " << c.ch.Target;
    EXPECT_EQ(ok.error().message(), c.message) << c.ch.Kind << " " << c.ch.Target;
  }
}

TEST(AlertChannels, AcceptedInTheirStoredForm) {
  struct Case {
    AlertChannel in;
    bool trusted;
    AlertChannel want;
  };
  const Case cases[] = {
      // Only the fields of the kind stay; e-mail never reaches private addresses.
      {{.Name = " Ops ",
        .Kind = "email",
        .Target = " a@example.com, b@example.com ",
        .Format = "json",
        .Token = "t",
        .Topic = "x",
        .Policy = "p",
        .AllowPrivate = true},
       false,
       {.Name = "Ops", .Kind = "email", .Target = "a@example.com, b@example.com"}},
      {{.Kind = "webhook", .Target = "https://hooks.example.com/x", .Token = "t", .Topic = "x"},
       false,
       {.Name = "webhook",
        .Kind = "webhook",
        .Target = "https://hooks.example.com/x",
        .Format = "json"}},
      {{.Kind = "webhook",
        .Target = "http://10.0.0.5/hook",
        .Format = "ntfy",
        .AllowPrivate = true},
       true,
       {.Name = "webhook",
        .Kind = "webhook",
        .Target = "http://10.0.0.5/hook",
        .Format = "ntfy",
        .AllowPrivate = true}},
      {{.Kind = "vintrel",
        .Target = "https://v.example.com",
        .Format = "slack",
        .Token = " k ",
        .Topic = "x",
        .Policy = " p1 "},
       false,
       {.Name = "vintrel",
        .Kind = "vintrel",
        .Target = "https://v.example.com",
        .Token = "k",
        .Policy = "p1"}},
      {{.Kind = "topic",
        .Target = "https://v.example.com/",
        .Topic = " ops-Alerts_1 ",
        .Policy = "p"},
       false,
       {.Name = "topic",
        .Kind = "topic",
        .Target = "https://v.example.com/",
        .Topic = "ops-Alerts_1"}},
  };
  for (const Case& c : cases) {
    AlertChannel ch = c.in;
    ASSERT_TRUE(validateChannel(ch, c.trusted)) << c.in.Kind;
    EXPECT_EQ(json::encode(ch), json::encode(c.want));
  }
}

TEST(AlertChannels, ListedWithoutSecrets) {
  struct Case {
    AlertChannel ch;
    std::string target, preview;
  };
  const Case cases[] = {
      {{.Kind = "email", .Target = "a@example.com"}, "a@example.com", "a@example.com"},
      {{.Kind = "webhook", .Target = "https://u:pw@hooks.example.com:8443/T0/secret?x=1"},
       "",
       "https://hooks.example.com:8443/…"},
      {{.Kind = "vintrel", .Target = "https://v.example.com/base", .Token = "k"},
       "",
       "https://v.example.com/…"},
      {{.Kind = "topic", .Target = "http://v.example.com/", .Token = "k", .Topic = "ops"},
       "",
       "http://v.example.com/ops"},
      {{.Kind = "webhook", .Target = "not a url"}, "", "webhook"},
  };
  for (const Case& c : cases) {
    channelView v = viewOf(c.ch);
    EXPECT_EQ(v.Target, c.target);
    EXPECT_EQ(v.Token, "");
    EXPECT_EQ(v.Preview, c.preview);
  }
}

}  // namespace
}  // namespace lf
