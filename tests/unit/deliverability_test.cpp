// The deliverability checklist of one relay: which lines appear for a check, in which order,
// their texts, the advice drawn from the latest failure, and which lines are worth an alert.

#include "server/mail/deliverability.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lf {
namespace {

// The organization o1 decides which DKIM keys count for this relay, and the address and HELO name
// turn up in the expected texts.
model::MailEgress relay() {
  model::MailEgress r;
  r.ID = "r1";
  r.OrgID = "o1";
  r.SourceIP = "192.0.2.10";
  r.HeloName = "mail.example.com";
  return r;
}

// The selector is fixed, so a key for example.com is expected at lf1._domainkey.example.com.
model::DKIMKey key(const std::string& id, const std::string& orgID, const std::string& domain) {
  model::DKIMKey k;
  k.ID = id;
  k.OrgID = orgID;
  k.Domain = domain;
  k.Selector = "lf1";
  return k;
}

// Reduces findings to id and status, so one comparison covers which lines appear and in what
// order. A finding with an empty status leaves a trailing space, as in "spf:a.example ".
std::vector<std::string> lines(const std::vector<Finding>& found) {
  std::vector<std::string> out;
  for (const Finding& f : found) {
    out.push_back(f.ID + " " + f.Status);
  }
  return out;
}

// The pointer leads into the given vector. With a temporary it is good only until the end of the
// full expression, so keep the findings in a variable if the pointer is used later.
const Finding* byID(const std::vector<Finding>& found, const std::string& id) {
  for (const Finding& f : found) {
    if (f.ID == id) {
      return &f;
    }
  }
  return nullptr;
}

// Reverse DNS and HELO are reported even when the check holds nothing, and then as failures. The
// other lines need some data before they appear.
TEST(Deliverability, ABareCheckGivesReverseDNSAndHeloOnly) {
  auto found = deliverabilityFindings(relay(), {}, model::MailCheck{});
  EXPECT_EQ(lines(found), (std::vector<std::string>{"ptr fail", "helo fail"}));
  EXPECT_EQ(found[0].Detail, "no reverse DNS record, not mail.example.com");
  EXPECT_EQ(found[0].Hint,
            "Reverse DNS is set at your hosting provider, not in your DNS zone: set the PTR "
            "record of 192.0.2.10 to mail.example.com.");
  EXPECT_EQ(found[1].Detail, "mail.example.com doesn't resolve to 192.0.2.10");
}

TEST(Deliverability, EveryLineInItsOrder) {
  model::MailCheck c;
  c.PTR = {"a.example.net", "b.example.net"};
  c.HeloResolves = true;
  c.Port25 = "dial tcp: i/o timeout";
  // Only two of these give a line. "odd" is a status without a line, kx belongs to organization
  // o2, and k4 below has no result here at all.
  c.DKIM = {{"k1", "missing"}, {"k2", "published"}, {"k3", "odd"}, {"kx", "published"}};
  // b.example is added first, yet the lines come sorted by domain. The three results stand for
  // SPF, DMARC and MTA-STS in that order, and an empty one still gives a line, with an empty
  // status.
  c.Domains["b.example"] = {{"pass", "ok", ""}, {"none", "no record", "add one"}, {}};
  c.Domains["a.example"] = {};
  c.Blocklists = {"zen", "bl2"};
  // k2 stands before k1 here and after it in the check: the DKIM lines follow the order of the
  // keys, not of the results.
  std::vector<model::DKIMKey> keys{key("k2", "o1", "example.com"), key("kx", "o2", "example.org"),
                                   key("k1", "o1", "example.com"), key("k4", "o1", "example.com"),
                                   key("k3", "o1", "example.com")};
  auto found = deliverabilityFindings(relay(), keys, c);
  EXPECT_EQ(lines(found),
            (std::vector<std::string>{
                "ptr fail", "helo pass", "port25 fail", "dkim:k2 pass", "dkim:k1 fail",
                "spf:a.example ", "dmarc:a.example ", "mtasts:a.example ", "spf:b.example pass",
                "dmarc:b.example none", "mtasts:b.example ", "blocklist fail"}));
  EXPECT_EQ(found[0].Detail, "reverse DNS is a.example.net, b.example.net, not mail.example.com");
  EXPECT_EQ(found[2].Detail, "dial tcp: i/o timeout");
  EXPECT_EQ(found[3].Detail, "lf1._domainkey.example.com is published");
  EXPECT_EQ(found[3].Domain, "example.com");
  EXPECT_EQ(found[4].Detail, "lf1._domainkey.example.com isn't in DNS");
  EXPECT_EQ(byID(found, "dmarc:b.example")->Hint, "add one");
  EXPECT_EQ(byID(found, "dmarc:b.example")->Label, "DMARC");
  EXPECT_EQ(byID(found, "blocklist")->Detail, "192.0.2.10 is listed on zen, bl2");
}

TEST(Deliverability, BlocklistLineFollowsWhatWasChecked) {
  model::MailCheck c;
  // The steps below change this one check in turn, so each assertion depends on the settings made
  // before it.
  c.PTRMatchesHelo = true;
  c.Listable = 3;
  EXPECT_EQ(byID(deliverabilityFindings(relay(), {}, c), "blocklist")->Detail,
            "192.0.2.10 isn't on any of the 3 blocklists checked");
  c.Listable = 0;
  EXPECT_EQ(byID(deliverabilityFindings(relay(), {}, c), "blocklist"), nullptr);
  // Still nothing listable, but with a reverse DNS name known the line comes back as a warning
  // instead of being left out.
  c.PTR = {"x.example.net"};
  EXPECT_EQ(byID(deliverabilityFindings(relay(), {}, c), "blocklist")->Status, "warn");
}

TEST(Deliverability, DeliveryLineNeedsTenResults) {
  struct Case {
    int64_t delivered, deferred, failed;
    std::string status;  // empty: no line
  };
  // Nine results give no line, even with all of them delivered. The other cases have ten each: one
  // deferral still passes, two give a warning, and four refusals fail.
  for (const Case& k : std::vector<Case>{{9, 0, 0, ""},
                                         {10, 0, 0, "pass"},
                                         {8, 2, 0, "warn"},
                                         {6, 0, 4, "fail"},
                                         {9, 1, 0, "pass"}}) {
    model::MailOutcomes o;
    o.Delivered = k.delivered;
    o.Deferred = k.deferred;
    o.Failed = k.failed;
    model::MailCheck c;
    c.Outcomes = o;
    auto found = deliverabilityFindings(relay(), {}, c);
    const Finding* f = byID(found, "outcomes");
    SCOPED_TRACE(k.delivered);
    if (k.status.empty()) {
      EXPECT_EQ(f, nullptr);
      continue;
    }
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Status, k.status);
    int64_t total = k.delivered + k.deferred + k.failed;
    // The total counts all three outcomes, so the third case reads "8 of 10 messages in the last
    // day were delivered (2 deferred, 0 refused)".
    EXPECT_EQ(f->Detail, std::to_string(k.delivered) + " of " + std::to_string(total) +
                             " messages in the last day were delivered (" +
                             std::to_string(k.deferred) + " deferred, " + std::to_string(k.failed) +
                             " refused)");
  }
}

TEST(Deliverability, HintTakesTheFirstMatchingAdvice) {
  struct Case {
    std::string text, advice;
  };
  // The order of the rules matters: the first text speaks of both SPF and a rate limit and must
  // get the authentication advice. Letter case doesn't count, and a text that matches nothing gets
  // the general advice at the end.
  const std::vector<Case> cases{
      {"5.7.1 SPF check failed, rate limited",
       "The receiver wants authentication to pass: check the SPF, DKIM and DMARC lines above."},
      {"Too many connections",
       "The receiver is limiting how fast you send to it; slow the sending or lower the relay's "
       "per-minute limit."},
      {"listed at Spamhaus",
       "The receiver rejected the address as listed on a blocklist: see the Blocklists line and "
       "request delisting."},
      {"Temporarily deferred",
       "That receiver is delaying unfamiliar senders; these retry and normally get through."},
      // "greylisted" holds "listed", which alone would be the blocklist's.
      {"450 4.2.0 Greylisted, come back in 5 minutes",
       "That receiver is delaying unfamiliar senders; these retry and normally get through."},
      {"greylisted; also listed at zen",
       "The receiver rejected the address as listed on a blocklist: see the Blocklists line and "
       "request delisting."},
      {"You are BLACKLISTED",
       "The receiver rejected the address as listed on a blocklist: see the Blocklists line and "
       "request delisting."},
      {"no PTR", "The receiver objects to the reverse DNS: see the Reverse DNS line."},
      {"mailbox full", "Read the message, it usually says what the receiver objected to."},
  };
  for (const Case& k : cases) {
    model::MailOutcomes o;
    // Only the first entry may be used. The second has its own host, code and text, so reading it
    // instead would show in the hint.
    o.Recent = {{Time(), "example.net", 550, k.text}, {Time(), "other.net", 421, "spf"}};
    EXPECT_EQ(outcomeHint(o), "Latest from example.net: 550 " + k.text + ". " + k.advice);
  }
  // Without a recent failure there is no hint at all.
  EXPECT_EQ(outcomeHint(model::MailOutcomes{}), "");
}

TEST(Deliverability, AlertWorthyLines) {
  auto f = [](const std::string& id, const std::string& status) {
    Finding x;
    x.ID = id;
    x.Status = status;
    return x;
  };
  EXPECT_TRUE(alertWorthy(f("ptr", "fail")));
  // The same status weighs differently by kind of line: "none" is worth an alert for SPF and DMARC
  // but not for MTA-STS.
  EXPECT_TRUE(alertWorthy(f("spf:example.com", "none")));
  EXPECT_TRUE(alertWorthy(f("dmarc:example.com", "none")));
  EXPECT_FALSE(alertWorthy(f("mtasts:example.com", "none")));
  EXPECT_FALSE(alertWorthy(f("blocklist", "warn")));
}

}  // namespace
}  // namespace lf
