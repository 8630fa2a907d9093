#include "server/mail/mailviews.hpp"
#include "server/agents/agent_runtime.hpp"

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
    if (auto it = srv.agentRuntime->mailStatus.find(relay.ID);
        it != srv.agentRuntime->mailStatus.end()) {
      v.Status = it->second;
      v.StatusKnown = true;
    }
    if (auto it = srv.agentRuntime->mailChecks.find(relay.ID);
        it != srv.agentRuntime->mailChecks.end()) {
      v.Check = it->second;
      v.Findings = deliverabilityFindings(relay, srv.st.DKIM, it->second);
    }
    views.push_back(std::move(v));
  }
  return views;
}

}  // namespace lf
