/*
 * Builds the display list of one organization's relays by joining each stored relay with the
 * latest error and mail check that presence holds for it, if any.
 */
#include "server/mail/mailviews.hpp"
#include "server/core/agent_presence.hpp"

namespace lf {

std::vector<MailEgressView> mailEgressViewsLocked(Server& srv, std::string_view orgID) {
  std::vector<MailEgressView> views;
  for (const model::MailEgress& relay : srv.st.MailEgress) {
    if (relay.OrgID != orgID) {
      continue;
    }
    MailEgressView v;
    static_cast<model::MailEgress&>(v) = relay;
    v.Password.clear();
    v.PasswordSet = !relay.Password.empty();
    if (std::optional<std::string> error = srv.presence->relayError(relay.ID)) {
      v.Status = std::move(*error);
      // Separates a report with empty text from no report at all.
      v.StatusKnown = true;
    }
    if (std::optional<model::MailCheck> check = srv.presence->mailCheck(relay.ID)) {
      // Must precede the move below, which empties *check.
      v.Findings = deliverabilityFindings(relay, srv.st.DKIM, *check);
      v.Check = std::move(*check);
    }
    views.push_back(std::move(v));
  }
  return views;
}

}  // namespace lf
