// The per-domain DMARC summaries, their advice and the hint for each sender. Counts are added
// with saturation: each row is bounded by the parser, but a month of reports is not.

#include "server/mail/dmarc_summary.hpp"

#include <algorithm>
#include <map>

#include "base/format.hpp"

namespace lf {

namespace {

// A domain being summed up, with what is only needed while summing.
struct Group {
  dmarcDomain d;
  std::set<std::string> reporters;
  std::map<std::string, size_t, std::less<>> sourceIndex;  // address → index in d.Sources
  // Runs parallel to d.Sources: the same index means the same sender, which holds until finish
  // sorts the sources.
  std::vector<std::set<std::string>> sourceReporters;
};

void add(int64_t& sum, int64_t n) { sum = saturatingAdd(sum, n); }

// Quarantined mail counts as rejected too, as in both cases the receiver acted against it.
bool rejected(std::string_view disposition) {
  return disposition == "quarantine" || disposition == "reject";
}

int64_t failures(const dmarcSource& s) { return s.Messages - s.Passed; }

// The index of the address's source in the group, which a new address gets at the end.
size_t sourceAt(Group& g, const std::string& ip, const std::set<std::string>& ours) {
  // The size before the insertion is the index the new source will get, so the third address gets
  // 2. For a known address nothing is inserted and the stored index is returned. Both vectors
  // below must grow together.
  auto [it, fresh] = g.sourceIndex.try_emplace(ip, g.d.Sources.size());
  if (fresh) {
    dmarcSource s;
    s.IP = ip;
    s.Ours = ours.contains(ip);
    g.d.Sources.push_back(std::move(s));
    g.sourceReporters.emplace_back();
  }
  return it->second;
}

void addRecord(Group& g, const dmarc::Report& r, const dmarc::Record& rec,
               const std::set<std::string>& ours) {
  size_t at = sourceAt(g, rec.SourceIP, ours);
  // Taken only after sourceAt, which may grow the vector and move its elements.
  dmarcSource& s = g.d.Sources[at];
  g.sourceReporters[at].insert(r.Org);
  bool passed = rec.Passed();
  add(s.Messages, rec.Count);
  add(g.d.Messages, rec.Count);
  if (passed) {
    add(s.Passed, rec.Count);
    add(g.d.Passed, rec.Count);
  }
  // DKIM and SPF are counted independently of each other: a row of 5 messages that passed both
  // adds 5 to each, so the two counts may add up to more than Messages.
  if (rec.DKIM == "pass") {
    add(s.DKIMPass, rec.Count);
  }
  if (rec.SPF == "pass") {
    add(s.SPFPass, rec.Count);
  }
  if (rejected(rec.Disposition)) {
    add(s.Rejected, rec.Count);
  }
  if (s.Ours) {
    add(g.d.OurMsgs, rec.Count);
    if (passed) {
      add(g.d.OurPassed, rec.Count);
    }
  }
}

void addReport(Group& g, const dmarc::Report& r, const std::set<std::string>& ours) {
  // The first report of the domain sets First, so that std::min below compares real times.
  if (g.d.Reports == 0) {
    g.d.Domain = r.Domain;
    g.d.First = r.Begin;
  }
  g.d.Reports++;
  g.d.First = std::min(g.d.First, r.Begin);
  // The reports may come in any order; the policy shown is that of the one ending last. On a tie
  // the report seen first keeps its policy.
  if (r.End > g.d.Last) {
    g.d.Last = r.End;
    g.d.Policy = r.Policy.P;
    g.d.Pct = r.Policy.Pct;
  }
  g.reporters.insert(r.Org);
  for (const dmarc::Record& rec : r.Records) {
    addRecord(g, r, rec, ours);
  }
}

dmarcDomain finish(Group& g) {
  dmarcDomain& d = g.d;
  for (size_t i = 0; i < d.Sources.size(); ++i) {
    // Reporter counts must be filled in before the sort, while the indexes of the two vectors
    // still match.
    d.Sources[i].Reporters = static_cast<int64_t>(g.sourceReporters[i].size());
    d.Sources[i].Hint = sourceHint(d, d.Sources[i]);
  }
  // Full ties go by address, so that the order is the same on every call.
  std::sort(d.Sources.begin(), d.Sources.end(), [](const dmarcSource& a, const dmarcSource& b) {
    // A sender with 5 failures out of 10 comes before one with 1 out of 1000. The DMARC list route
    // cuts the tail of this order, so the worst senders must stay in front.
    if (failures(a) != failures(b)) {
      return failures(a) > failures(b);
    }
    if (a.Messages != b.Messages) {
      return a.Messages > b.Messages;
    }
    return a.IP < b.IP;
  });
  d.Reporters.assign(g.reporters.begin(), g.reporters.end());
  d.Advice = dmarcAdvice(d);
  // The move empties the group, so finish can run only once for each. Without it the reference
  // would be copied.
  return std::move(d);
}

}  // namespace

int64_t percentOf(int64_t part, int64_t whole) {
  // No messages count as 0 percent, which also avoids dividing by zero. Otherwise the result is
  // rounded down: 899 of 1000 gives 89.
  if (whole <= 0) {
    return 0;
  }
  // Exact for any pair of counts: part * 100 fits in 128 bits.
  __extension__ typedef __int128 Wide;
  return static_cast<int64_t>(static_cast<Wide>(part) * 100 / whole);
}

bool ownRelaysFailing(const dmarcDomain& d) {
  // Below 20 messages there is no verdict. At 20, 17 passed is 85 percent and failing, while 18 is
  // exactly 90 and is not.
  return d.OurMsgs >= 20 && percentOf(d.OurPassed, d.OurMsgs) < 90;
}

std::vector<dmarcDomain> summarizeDMARC(const std::vector<dmarc::Report>& reports,
                                        const std::set<std::string>& ours) {
  std::map<std::string, Group, std::less<>> groups;
  for (const dmarc::Report& r : reports) {
    // The first report of a domain creates its group. The map is ordered, so the summaries come
    // out sorted by domain name.
    addReport(groups[r.Domain], r, ours);
  }
  std::vector<dmarcDomain> out;
  out.reserve(groups.size());
  for (auto& [name, g] : groups) {
    out.push_back(finish(g));
  }
  return out;
}

std::string sourceHint(const dmarcDomain& d, const dmarcSource& s) {
  int64_t failed = failures(s);
  if (failed <= 0) {
    return "";
  }
  if (!s.Ours) {
    // Some failing mail still got through untouched: with 10 failed and 4 rejected this advice
    // applies, with all 10 rejected the next one does.
    if (s.Rejected < failed) {
      return "A sender outside your relays is failing. If it's a service you use (a newsletter or "
             "helpdesk tool), add its SPF include and set up its DKIM; if you don't recognise "
             "it, someone may be spoofing your domain and a stricter policy would stop that.";
    }
    return "Receivers are already quarantining or rejecting this sender. If it isn't yours, your "
           "policy is working; if it is, add it to your SPF record and set up DKIM with it.";
  }
  // Has to come before the test of DKIM alone, which would also match here and wrongly say that
  // SPF passes.
  if (s.DKIMPass == 0 && s.SPFPass == 0) {
    return "Your own relay's mail failed both SPF and DKIM alignment. Check that " + d.Domain +
           " has a published DKIM key here and an SPF record authorizing " + s.IP + ".";
  }
  if (s.DKIMPass == 0) {
    return "Mail from your relay only passes through SPF. Create and publish a DKIM key for " +
           d.Domain + " so it survives forwarding.";
  }
  // Reached only when some of the relay's mail passed DKIM, so a key is evidently in use and the
  // failures need another explanation.
  return "Some mail from your relay failed. It is probably mail signed or sent under a different "
         "domain than the From address.";
}

std::vector<std::string> dmarcAdvice(const dmarcDomain& d) {
  // Failures of the organization's own relays are left out, since they have advice of their own.
  int64_t othersFailed = 0;
  for (const dmarcSource& s : d.Sources) {
    if (!s.Ours) {
      add(othersFailed, failures(s));
    }
  }
  std::vector<std::string> out;
  if (ownRelaysFailing(d)) {
    out.push_back(
        format("Only %d%% of the mail from your own relays passed DMARC. Fix this "
               "before tightening the policy.",
               percentOf(d.OurPassed, d.OurMsgs)));
  }
  bool none = d.Policy == "none";
  // Moving on is suggested only with at least 20 messages and no failure at all, from others or
  // from own relays; a domain without mail from its own relays qualifies too. This never appears
  // beside the advice on failing senders, which needs othersFailed above zero.
  if (none && d.Messages >= 20 && othersFailed == 0 &&
      (d.OurMsgs == 0 || d.OurMsgs == d.OurPassed)) {
    out.push_back("Everything that sent as " + d.Domain +
                  " passed. You can move the policy from p=none to p=quarantine, then p=reject.");
  }
  if (none && othersFailed > 0) {
    out.push_back(
        format("%d messages from other senders failed. Identify them below before you "
               "enforce a policy, or legitimate mail will be blocked.",
               othersFailed));
  }
  // A percentage of 0 or 100 gives no line, nor does p=none, where there is nothing to enforce.
  if (!none && d.Pct > 0 && d.Pct < 100) {
    out.push_back(
        format("The policy applies to only %d%% of mail (pct=%d). Raise it to 100 once "
               "reports look clean.",
               d.Pct, d.Pct));
  }
  return out;
}

}  // namespace lf
