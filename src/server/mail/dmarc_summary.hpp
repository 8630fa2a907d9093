#pragma once
// What an organization's DMARC reports say, per domain: how much mail claimed the domain, how
// much passed, which sending addresses failed and whether they are the organization's own
// relays, with advice in plain sentences. Pure functions of the reports; safe from any thread.

#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/codec.hpp"
#include "base/time.hpp"
#include "lib/dmarc/dmarc.hpp"

namespace lf {

// One sending address of a domain.
struct dmarcSource {
  std::string IP;
  int64_t Messages = 0;
  int64_t Passed = 0;
  int64_t DKIMPass = 0;
  int64_t SPFPass = 0;
  bool Ours = false;
  int64_t Rejected = 0;
  int64_t Reporters = 0;
  std::string Hint;
};

constexpr auto fieldsOf(const dmarcSource*) {
  using json::field;
  return std::tuple{field("ip", &dmarcSource::IP),
                    field("messages", &dmarcSource::Messages),
                    field("passed", &dmarcSource::Passed),
                    field("dkimPass", &dmarcSource::DKIMPass),
                    field("spfPass", &dmarcSource::SPFPass),
                    field("ours", &dmarcSource::Ours),
                    field("rejected", &dmarcSource::Rejected),
                    field("reporters", &dmarcSource::Reporters),
                    field("hint", &dmarcSource::Hint, json::omitEmpty)};
}

// One summarised domain.
struct dmarcDomain {
  std::string Domain;
  int64_t Reports = 0;
  int64_t Messages = 0;
  int64_t Passed = 0;
  int64_t OurMsgs = 0;
  int64_t OurPassed = 0;
  std::string Policy;
  int64_t Pct = 0;
  std::vector<std::string> Reporters;
  Time First;
  Time Last;
  std::vector<dmarcSource> Sources;
  std::vector<std::string> Advice;
  // Senders left out of Sources by the list route, which names only the most failing ones.
  int64_t MoreSources = 0;
};

constexpr auto fieldsOf(const dmarcDomain*) {
  using json::field;
  return std::tuple{field("domain", &dmarcDomain::Domain),
                    field("reports", &dmarcDomain::Reports),
                    field("messages", &dmarcDomain::Messages),
                    field("passed", &dmarcDomain::Passed),
                    field("ourMessages", &dmarcDomain::OurMsgs),
                    field("ourPassed", &dmarcDomain::OurPassed),
                    field("policy", &dmarcDomain::Policy),
                    field("pct", &dmarcDomain::Pct),
                    field("reporters", &dmarcDomain::Reporters),
                    field("first", &dmarcDomain::First),
                    field("last", &dmarcDomain::Last),
                    field("sources", &dmarcDomain::Sources),
                    field("advice", &dmarcDomain::Advice, json::omitEmpty),
                    field("moreSources", &dmarcDomain::MoreSources, json::omitEmpty)};
}

// The reports grouped by domain (domains by name, sources by failures and then by messages),
// with `ours` the addresses of the organization's relays, compared as exact text.
std::vector<dmarcDomain> summarizeDMARC(const std::vector<dmarc::Report>& reports,
                                        const std::set<std::string>& ours);

// The advice sentences that apply to a summarised domain, in a fixed order.
std::vector<std::string> dmarcAdvice(const dmarcDomain& d);

// What to do about one sender of the domain; empty when it never failed.
std::string sourceHint(const dmarcDomain& d, const dmarcSource& s);

// Whether at least 20 messages came from the organization's own relays and under 90% of them
// passed: the first advice, and what raises the DMARC alert.
bool ownRelaysFailing(const dmarcDomain& d);

// The share of `part` in `whole` as a percentage rounded down (0 when whole is 0).
int64_t percentOf(int64_t part, int64_t whole);

}  // namespace lf
