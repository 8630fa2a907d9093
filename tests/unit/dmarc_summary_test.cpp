// DMARC summaries: grouping by domain, the sums and orders, the hint for each kind of sender
// and the advice sentences with their thresholds.

#include "server/mail/dmarc_summary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lf {
namespace {

// DKIM and SPF are plain texts here, and "pass" in either one is enough for the row's messages to
// count as passed. The disposition is what the receiver did with them, "none" unless a case needs
// mail that was quarantined or rejected.
dmarc::Record row(const std::string& ip, int64_t count, const std::string& dkim,
                  const std::string& spf, const std::string& disposition = "none") {
  dmarc::Record r;
  r.SourceIP = ip;
  r.Count = count;
  r.Disposition = disposition;
  r.DKIM = dkim;
  r.SPF = spf;
  return r;
}

// Days count from the Unix epoch, so endDay 12 becomes 1036800 seconds. The report ID joins org
// and endDay, which keeps the IDs distinct as long as no two reports of one test share both.
dmarc::Report report(const std::string& domain, const std::string& org, int64_t beginDay,
                     int64_t endDay, std::vector<dmarc::Record> rows,
                     const std::string& policy = "none", int64_t pct = 100) {
  dmarc::Report r;
  r.Org = org;
  r.ReportID = org + std::to_string(endDay);
  r.Begin = Time::fromUnix(beginDay * 86400);
  r.End = Time::fromUnix(endDay * 86400);
  r.Domain = domain;
  r.Policy.P = policy;
  r.Policy.Pct = pct;
  r.Records = std::move(rows);
  return r;
}

// The address the tests pass as their own relay. Rows with this source are summed under OurMsgs
// and get the hints meant for the operator's own server; any other source is an outsider.
const std::string kRelay = "203.0.113.5";

TEST(DMARCSummary, GroupsSumsAndOrders) {
  // The input is deliberately out of order: b.example comes before a.example, and the report
  // ending on day 12 comes before the one ending on day 11. A summary that kept the order of
  // arrival would fail the checks on domains, policy and reporters.
  std::vector<dmarc::Report> reports = {
      report("b.example", "Zeta", 10, 11, {row("198.51.100.1", 3, "fail", "fail")}, "reject"),
      report("a.example", "Mail Co", 10, 12,
             {row(kRelay, 10, "pass", "pass"), row("198.51.100.7", 4, "fail", "fail", "reject"),
              row(kRelay, 2, "fail", "pass")},
             "quarantine", 50),
      report("a.example", "Big", 8, 11,
             {row("198.51.100.7", 1, "fail", "pass"), row("198.51.100.9", 6, "fail", "fail")},
             "none"),
  };
  // The second relay sent nothing in these reports, and it must not turn up as a source with zero
  // messages.
  std::vector<dmarcDomain> got = summarizeDMARC(reports, {kRelay, "192.0.2.200"});
  ASSERT_EQ(got.size(), 2u);
  const dmarcDomain& a = got[0];
  EXPECT_EQ(a.Domain, "a.example");
  EXPECT_EQ(a.Reports, 2);
  // Mail Co reports 10 + 4 + 2 and Big reports 1 + 6, which makes 23.
  EXPECT_EQ(a.Messages, 23);
  // One passing mechanism suffices: 10 with both, 2 and 1 with SPF alone, so 13. Requiring both
  // would give 10.
  EXPECT_EQ(a.Passed, 13);
  EXPECT_EQ(a.OurMsgs, 12);
  EXPECT_EQ(a.OurPassed, 12);
  // The report that ended last sets the policy, whatever the order of arrival.
  EXPECT_EQ(a.Policy, "quarantine");
  EXPECT_EQ(a.Pct, 50);
  EXPECT_EQ(a.Reporters, (std::vector<std::string>{"Big", "Mail Co"}));
  // The span runs from the earliest begin to the latest end over all reports of the domain: day 8
  // comes from Big and day 12 from Mail Co.
  EXPECT_EQ(a.First, Time::fromUnix(8 * 86400));
  EXPECT_EQ(a.Last, Time::fromUnix(12 * 86400));
  std::vector<std::string> order;
  for (const dmarcSource& s : a.Sources) {
    order.push_back(s.IP);
  }
  // By failures: 6, then 4, then none.
  EXPECT_EQ(order, (std::vector<std::string>{"198.51.100.9", "198.51.100.7", kRelay}));
  // This address appears in both reports, so its rows merge into one source: 4 rejected messages
  // from Mail Co and 1 that passed SPF from Big.
  const dmarcSource& mixed = a.Sources[1];
  EXPECT_EQ(mixed.Messages, 5);
  EXPECT_EQ(mixed.Passed, 1);
  EXPECT_EQ(mixed.SPFPass, 1);
  EXPECT_EQ(mixed.DKIMPass, 0);
  EXPECT_EQ(mixed.Rejected, 4);
  EXPECT_EQ(mixed.Reporters, 2);
  EXPECT_FALSE(mixed.Ours);
  const dmarcSource& relay = a.Sources[2];
  EXPECT_TRUE(relay.Ours);
  // Each mechanism is counted by itself, so the 10 messages that passed both are in both numbers
  // and the 2 with SPF alone only in the second.
  EXPECT_EQ(relay.DKIMPass, 10);
  EXPECT_EQ(relay.SPFPass, 12);
  EXPECT_EQ(relay.Hint, "");
  EXPECT_EQ(got[1].Domain, "b.example");
  EXPECT_EQ(got[1].Policy, "reject");
}

TEST(DMARCSummary, HintForEachKindOfSender) {
  const std::string outsiderFailing =
      "A sender outside your relays is failing. If it's a service you use (a newsletter or "
      "helpdesk tool), add its SPF include and set up its DKIM; if you don't recognise it, "
      "someone may be spoofing your domain and a stricter policy would stop that.";
  const std::string outsiderBlocked =
      "Receivers are already quarantining or rejecting this sender. If it isn't yours, your "
      "policy is working; if it is, add it to your SPF record and set up DKIM with it.";
  // The expected texts spell out the domain and the relay's address, so they also check that the
  // hint fills in the right ones.
  const std::string ownBoth =
      "Your own relay's mail failed both SPF and DKIM alignment. Check that a.example has a "
      "published DKIM key here and an SPF record authorizing 203.0.113.5.";
  const std::string ownSPFOnly =
      "Mail from your relay only passes through SPF. Create and publish a DKIM key for "
      "a.example so it survives forwarding.";
  const std::string ownSome =
      "Some mail from your relay failed. It is probably mail signed or sent under a different "
      "domain than the From address.";
  // All rows of a case share one address and merge into one source. For an outsider, a single
  // failing message with disposition "none" is enough to choose the failing hint over the blocked
  // one. For the relay the choice depends on what passed at all: nothing gives ownBoth, SPF
  // without any DKIM gives ownSPFOnly, and some DKIM gives ownSome.
  const std::vector<std::pair<std::vector<dmarc::Record>, std::string>> cases = {
      {{row("198.51.100.1", 5, "pass", "fail")}, ""},
      {{row("198.51.100.1", 5, "fail", "fail", "quarantine"),
        row("198.51.100.1", 1, "fail", "fail")},
       outsiderFailing},
      {{row("198.51.100.1", 5, "fail", "fail", "reject"),
        row("198.51.100.1", 1, "fail", "fail", "quarantine")},
       outsiderBlocked},
      {{row(kRelay, 5, "fail", "fail")}, ownBoth},
      {{row(kRelay, 5, "fail", "pass"), row(kRelay, 1, "fail", "fail")}, ownSPFOnly},
      {{row(kRelay, 5, "pass", "fail"), row(kRelay, 1, "fail", "fail")}, ownSome},
  };
  for (const auto& [rows, want] : cases) {
    auto got = summarizeDMARC({report("a.example", "R", 1, 2, rows)}, {kRelay});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Sources.at(0).Hint, want) << want;
  }
}

TEST(DMARCSummary, AdviceAndItsThresholds) {
  const std::string allPassed =
      "Everything that sent as a.example passed. You can move the policy from p=none to "
      "p=quarantine, then p=reject.";
  const std::string pct50 =
      "The policy applies to only 50% of mail (pct=50). Raise it to 100 once reports look clean.";
  // Builds one report for one domain and returns only its advice. The at(0) throws if the summary
  // is empty, so a missing domain fails the test instead of reading past the end.
  auto advice = [](std::vector<dmarc::Record> rows, const std::string& policy = "none",
                   int64_t pct = 100) {
    return summarizeDMARC({report("a.example", "R", 1, 2, std::move(rows), policy, pct)}, {kRelay})
        .at(0)
        .Advice;
  };
  using List = std::vector<std::string>;
  // Volume matters as well as the pass rate: 25 clean messages earn the advice, while 19 are too
  // few to draw a conclusion from.
  EXPECT_EQ(advice({row("198.51.100.1", 25, "pass", "pass")}), List{allPassed});
  EXPECT_EQ(advice({row("198.51.100.1", 19, "pass", "pass")}), List{});
  EXPECT_EQ(advice({row(kRelay, 25, "pass", "fail")}), List{allPassed});
  // The pct sentence belongs to an enforcing policy. At p=none the same pct=50 is passed over
  // below and only the all-passed advice appears; a pct of 0 draws no sentence either.
  EXPECT_EQ(advice({row("198.51.100.1", 20, "pass", "pass")}, "quarantine", 50), List{pct50});
  EXPECT_EQ(advice({row("198.51.100.1", 20, "pass", "pass")}, "quarantine", 100), List{});
  EXPECT_EQ(advice({row("198.51.100.1", 20, "pass", "pass")}, "reject", 0), List{});
  EXPECT_EQ(advice({row("198.51.100.1", 25, "pass", "pass")}, "none", 50), List{allPassed});
  // The 7 failures are the outsider's, so the warning takes the place of the all-passed advice,
  // although 30 of 37 messages passed.
  EXPECT_EQ(
      advice({row("198.51.100.1", 30, "pass", "pass"), row("198.51.100.2", 7, "fail", "fail")}),
      List{"7 messages from other senders failed. Identify them below before you enforce a "
           "policy, or legitimate mail will be blocked."});
  // 17 of 20 from the relay passed: 85%, and the relay's failures keep the all-passed advice out.
  EXPECT_EQ(advice({row(kRelay, 17, "pass", "pass"), row(kRelay, 3, "fail", "fail")}),
            List{"Only 85% of the mail from your own relays passed DMARC. Fix this before "
                 "tightening the policy."});
  // 18 of 20 is exactly 90%: not below it.
  EXPECT_EQ(advice({row(kRelay, 18, "pass", "pass"), row(kRelay, 2, "fail", "fail")}), List{});
  // Fewer than 20 from the relay: no rate advice however bad.
  EXPECT_EQ(advice({row(kRelay, 19, "fail", "fail")}), List{});
}

TEST(DMARCSummary, HugeCountsSaturateInsteadOfOverflowing) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  // max / 2 + 1 is 2^62, so two of these rows already add up to 2^63, one more than int64_t can
  // hold. The sum has to stop at the maximum, as signed overflow is undefined behaviour.
  std::vector<dmarc::Record> rows(3, row(kRelay, max / 2 + 1, "pass", "pass"));
  rows.push_back(row(kRelay, max / 2, "fail", "fail"));
  auto got = summarizeDMARC({report("a.example", "R", 1, 2, rows)}, {kRelay});
  EXPECT_EQ(got.at(0).Messages, max);
  EXPECT_EQ(got[0].OurPassed, max);
  EXPECT_EQ(got[0].Sources.at(0).Messages, max);
  EXPECT_EQ(percentOf(max, max), 100);
  // max / 2 is rounded down and so lies just under half, and the percentage is cut to 49 rather
  // than rounded to 50. Multiplying by 100 before dividing would overflow with such numbers.
  EXPECT_EQ(percentOf(max / 2, max), 49);
  // An empty total gives 0 and no division by zero.
  EXPECT_EQ(percentOf(5, 0), 0);
  EXPECT_FALSE(ownRelaysFailing(got[0]));
}

}  // namespace
}  // namespace lf
