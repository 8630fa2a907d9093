/*
 * Judges one relay's sending check line by line and words the result for people.
 * deliverabilityFindings fixes the order: it asks for the relay's own lines first, then lets the
 * add functions append none, one or several lines each. Reverse DNS and HELO name are always
 * listed; the other lines are left out when the check holds nothing to judge them by. Delivery
 * trouble gets its hint from outcomeHint, which matches the receiver's text against a table of
 * advice. alertWorthy works on the finished lines and depends on their status words and ID
 * prefixes.
 */
#include "server/mail/deliverability.hpp"

#include <array>
#include <string_view>

#include "base/format.hpp"
#include "base/text.hpp"
#include "server/mail/dkim.hpp"

namespace lf {

namespace {

// Starts a finding with what identifies it; the caller still has to set Status, Detail and, for a
// problem, Hint. An empty Domain marks a line about the relay itself and is left out of the JSON.
Finding line(std::string id, std::string label, std::string domain = "") {
  Finding f;
  f.ID = std::move(id);
  f.Label = std::move(label);
  f.Domain = std::move(domain);
  return f;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) {
      out += ", ";
    }
    out += s;
  }
  return out;
}

Finding reverseDNS(const model::MailEgress& e, const model::MailCheck& c) {
  Finding f = line("ptr", "Reverse DNS");
  if (c.PTRMatchesHelo) {
    f.Status = "pass";
    f.Detail = e.SourceIP + " resolves back to " + e.HeloName;
    return f;
  }
  f.Status = "fail";
  // With two PTR names this reads "reverse DNS is a.example, b.example, not mail.example".
  f.Detail =
      (c.PTR.empty() ? std::string("no reverse DNS record") : "reverse DNS is " + joined(c.PTR)) +
      ", not " + e.HeloName;
  f.Hint = format(
      "Reverse DNS is set at your hosting provider, not in your DNS zone: set the PTR record of "
      "%s to %s.",
      e.SourceIP, e.HeloName);
  return f;
}

Finding heloName(const model::MailEgress& e, const model::MailCheck& c) {
  Finding f = line("helo", "HELO name");
  if (c.HeloResolves) {
    f.Status = "pass";
    f.Detail = e.HeloName + " resolves to " + e.SourceIP;
    return f;
  }
  f.Status = "fail";
  f.Detail = e.HeloName + " doesn't resolve to " + e.SourceIP;
  f.Hint = format("Add an A record for %s pointing at %s (an AAAA record for an IPv6 address).",
                  e.HeloName, e.SourceIP);
  return f;
}

Finding port25(const model::MailCheck& c) {
  Finding f = line("port25", "Outgoing port 25");
  if (c.Port25 == "open") {
    f.Status = "pass";
    f.Detail = "connections to other mail servers work";
    return f;
  }
  f.Status = "fail";
  // Whatever was reported instead of "open" is shown word for word; the caller skips this line
  // when the report is empty.
  f.Detail = c.Port25;
  f.Hint =
      "Ask your hosting provider to unblock outgoing port 25 for this address; many VPS hosts "
      "block it until you ask.";
  return f;
}

void addDKIM(std::vector<Finding>& out, const model::MailEgress& e,
             const std::vector<model::DKIMKey>& keys, const model::MailCheck& c) {
  for (const model::DKIMKey& k : keys) {
    auto word = c.DKIM.find(k.ID);
    // A key the check says nothing about gets no line, since a missing result is not a failed one.
    if (k.OrgID != e.OrgID || word == c.DKIM.end()) {
      continue;
    }
    std::string record = dkimRecordName(k);
    // The key's ID keeps lines apart when a domain has keys under two selectors, as during a
    // rotation.
    Finding f = line("dkim:" + k.ID, "DKIM", k.Domain);
    if (word->second == "published") {
      f.Status = "pass";
      f.Detail = record + " is published";
    } else if (word->second == "missing") {
      f.Status = "fail";
      f.Detail = record + " isn't in DNS";
      f.Hint =
          "Publish the TXT record shown under DKIM signing; signed mail fails verification "
          "until it exists.";
    } else if (word->second == "mismatch") {
      f.Status = "fail";
      f.Detail = record + " holds a different key";
      f.Hint =
          "Replace the TXT record's value with the one shown under DKIM signing; it was probably "
          "left over from an older key.";
    } else {
      // Any other word is no verdict, so the finding begun above is dropped.
      continue;
    }
    out.push_back(std::move(f));
  }
}

void addDomains(std::vector<Finding>& out, const model::MailCheck& c) {
  auto judged = [](std::string id, std::string label, const std::string& domain,
                   const model::MailFinding& m) {
    return Finding{std::move(id), std::move(label), domain, m.Status, m.Detail, m.Hint};
  };
  for (const auto& [domain, d] : c.Domains) {
    // alertWorthy looks for the "spf:" and "dmarc:" prefixes, so they must change together with
    // it. Status, detail and hint are taken over from the check as they are.
    out.push_back(judged("spf:" + domain, "SPF", domain, d.SPF));
    out.push_back(judged("dmarc:" + domain, "DMARC", domain, d.DMARC));
    out.push_back(judged("mtasts:" + domain, "MTA-STS", domain, d.MTASTS));
  }
}

void addBlocklists(std::vector<Finding>& out, const model::MailEgress& e,
                   const model::MailCheck& c) {
  Finding f = line("blocklist", "Blocklists");
  // A listing counts first, whatever the number of lists that answered.
  if (!c.Blocklists.empty()) {
    f.Status = "fail";
    f.Detail = e.SourceIP + " is listed on " + joined(c.Blocklists);
    f.Hint =
        "Look the address up on each list's website to see why it was listed and request "
        "removal. Until then expect mail to be rejected or sent to spam; check that no one is "
        "relaying spam through this server.";
  } else if (c.Listable > 0) {
    f.Status = "pass";
    f.Detail = format("%s isn't on any of the %d blocklists checked", e.SourceIP, c.Listable);
  } else if (!c.Port25.empty() || !c.PTR.empty()) {
    // Port 25 or PTR results show that the check did bring something back, so the silence of the
    // blocklists is worth a warning. With neither of them the line is left out.
    f.Status = "warn";
    f.Detail = "no blocklist answered, so the address couldn't be checked";
    f.Hint =
        "Blocklists often refuse queries from public DNS resolvers; the edge needs a resolver of "
        "its own, or its provider's, to check them.";
  } else {
    return;
  }
  out.push_back(std::move(f));
}

void addDelivery(std::vector<Finding>& out, const model::MailCheck& c) {
  if (!c.Outcomes) {
    return;
  }
  const model::MailOutcomes& o = *c.Outcomes;
  int64_t total = o.Delivered + o.Deferred + o.Failed;
  // Too few messages give no fair ratio: with five, a single deferral would already be 20 percent
  // and a warning.
  if (total < 10) {
    return;
  }
  Finding f = line("outcomes", "Delivery");
  f.Detail = format("%d of %d messages in the last day were delivered (%d deferred, %d refused)",
                    o.Delivered, total, o.Deferred, o.Failed);
  double ratio = static_cast<double>(o.Deferred + o.Failed) / static_cast<double>(total);
  // Deferred and refused messages weigh the same, and both bounds are exclusive. Of 100 messages,
  // 10 undelivered still pass, 11 to 30 warn and 31 fail.
  if (ratio > 0.1) {
    f.Status = ratio > 0.3 ? "fail" : "warn";
    f.Hint = outcomeHint(o);
  } else {
    f.Status = "pass";
  }
  out.push_back(std::move(f));
}

// One text of an advice rule. It matches anywhere, also inside a longer word, except inside
// `except`: "greylisted" holds "listed", yet a greylisting receiver is not a blocklist.
struct Cue {
  // Must be lower case, because adviceFor lowers the message before it compares.
  std::string_view text;
  // When set, it must contain `text`, since occurs works out where the one sits inside the other.
  std::string_view except = {};
};

struct Advice {
  // Rules with fewer than five cues leave the remaining slots empty, and adviceFor has to skip
  // those: an empty text would be found in every message.
  std::array<Cue, 5> cues;
  std::string_view advice;
};

// The order is a priority, as the first rule with a matching cue wins. "SPF check failed, try
// again later" gets the authentication advice, not the one about delays.
constexpr std::array<Advice, 5> kAdvice{{
    {{{{"spf"}, {"dmarc"}, {"dkim"}, {"authenticat"}}},
     "The receiver wants authentication to pass: check the SPF, DKIM and DMARC lines above."},
    {{{{"blocklist"}, {"blacklist"}, {"rbl"}, {"listed", "greylisted"}, {"spamhaus"}}},
     "The receiver rejected the address as listed on a blocklist: see the Blocklists line and "
     "request delisting."},
    {{{{"greylist"}, {"try again"}, {"temporar"}}},
     "That receiver is delaying unfamiliar senders; these retry and normally get through."},
    {{{{"rate"}, {"too many"}, {"throttl"}}},
     "The receiver is limiting how fast you send to it; slow the sending or lower the relay's "
     "per-minute limit."},
    {{{{"ptr"}, {"reverse"}}},
     "The receiver objects to the reverse DNS: see the Reverse DNS line."},
}};

// Whether the cue occurs in the text outside every occurrence of its exception.
bool occurs(std::string_view text, const Cue& cue) {
  // The offset of the cue within its exception, 4 for "listed" in "greylisted". In "host
  // greylisted, now listed" the first hit, at 9, is passed over because the exception starts at 5;
  // the second, at 21, has "now listed" around it and counts.
  const size_t inside = cue.except.empty() ? 0 : cue.except.find(cue.text);
  for (size_t at = text.find(cue.text); at != std::string_view::npos;
       at = text.find(cue.text, at + 1)) {
    // The test of `at` against `inside` must come before the subtraction, which is unsigned and
    // would wrap for a hit near the start of the text.
    if (cue.except.empty() || at < inside ||
        text.substr(at - inside, cue.except.size()) != cue.except) {
      return true;
    }
  }
  return false;
}

// The view returned points at a string literal, not into `lowered`, so it stays valid after the
// call.
std::string_view adviceFor(std::string_view text) {
  std::string lowered = lower(text);
  for (const Advice& a : kAdvice) {
    for (const Cue& cue : a.cues) {
      if (!cue.text.empty() && occurs(lowered, cue)) {
        return a.advice;
      }
    }
  }
  return "Read the message, it usually says what the receiver objected to.";
}

}  // namespace

// A failure with code 450 and the text "greylisted, try again" from example.net gives "Latest from
// example.net: 450 greylisted, try again." followed by the advice on delayed senders. Recent is
// read as newest first.
std::string outcomeHint(const model::MailOutcomes& outcomes) {
  if (outcomes.Recent.empty()) {
    return "";
  }
  const model::OutcomeFailure& latest = outcomes.Recent.front();
  return format("Latest from %s: %d %s. %s", latest.Domain, latest.Code, latest.Text,
                adviceFor(latest.Text));
}

std::vector<Finding> deliverabilityFindings(const model::MailEgress& relay,
                                            const std::vector<model::DKIMKey>& keys,
                                            const model::MailCheck& check) {
  std::vector<Finding> out;
  out.push_back(reverseDNS(relay, check));
  out.push_back(heloName(relay, check));
  if (!check.Port25.empty()) {
    out.push_back(port25(check));
  }
  addDKIM(out, relay, keys, check);
  addDomains(out, check);
  addBlocklists(out, relay, check);
  addDelivery(out, check);
  return out;
}

bool alertWorthy(const Finding& f) {
  // A "none" status alerts for SPF and DMARC but not for MTA-STS, and a "warn" never does.
  return f.Status == "fail" ||
         (f.Status == "none" && (f.ID.starts_with("spf:") || f.ID.starts_with("dmarc:")));
}

}  // namespace lf
