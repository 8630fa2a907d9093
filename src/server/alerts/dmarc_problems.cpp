// The DMARC step of problem detection: a domain whose mail from the organization's own relays
// fails DMARC too often, by the reports of the last 30 days.

#include <chrono>
#include <set>
#include <string>

#include "base/format.hpp"
#include "server/alerts/problems.hpp"
#include "server/mail/dmarc_summary.hpp"
#include "server/store/event_store.hpp"

namespace lf {

namespace {

constexpr int64_t kWindowDays = 30;

}  // namespace

void dmarcProblems(EventStore& events, const std::vector<dmarcCheck>& checks,
                   const addProblem& add) {
  Time since = Time::now().add(-std::chrono::hours(24 * kWindowDays));
  for (const dmarcCheck& check : checks) {
    const std::string& org = check.org;
    for (const dmarcDomain& d : summarizeDMARC(events.dmarcReports(org, since), check.ours)) {
      if (!ownRelaysFailing(d)) {
        continue;
      }
      add("dmarcrate:" + org + ":" + d.Domain, org, "mail", d.Domain,
          format("Only %d%% of the mail your relays sent as %s passed DMARC in the last %d days "
                 "(%d of %d messages). Open Mail → DMARC reports for the failing senders.",
                 percentOf(d.OurPassed, d.OurMsgs), d.Domain, kWindowDays, d.OurPassed, d.OurMsgs));
    }
  }
}

}  // namespace lf
