#pragma once
// The sign-in flow state held in this process's memory: bounded tables whose entries end at
// their deadlines. Not synchronised: the server's mu guards it.

#include <map>

#include "base/deadline_table.hpp"
#include "server/accounts/flow_state.hpp"

namespace lf {

class MemoryFlows final : public FlowState {
 public:
  void putTicket(const std::string& ticket, const std::string& userID, Time ends,
                 Time now) override;
  std::optional<std::string> ticketUser(const std::string& ticket, Time now) override;
  void wrongTicketCode(const std::string& ticket, int64_t limit, Time now) override;
  void endTicket(const std::string& ticket) override;

  void putSessionEnd(const std::string& digest, const std::string& userID, Time ends, Time now,
                     std::vector<std::string>& ended) override;
  void dropSessionEnd(const std::string& digest) override;
  void forgetUser(std::string_view userID) override;

  bool useTotpStep(const std::string& userID, int64_t step) override;
  void clearLastTotpStep(const std::string& userID) override;

  bool putVisitorCode(const std::string& key, std::string_view owner, VisitorCode code, Time ends,
                      Time now) override;
  bool tryVisitorCode(const std::string& key, std::string_view hash, int64_t maxTries,
                      Time now) override;

  std::optional<OidcDoc> oidcDoc(const std::string& idpID) override;
  void putOidcDoc(const std::string& idpID, OidcDoc doc) override;
  void dropOidcDoc(const std::string& idpID) override;
  bool putOAuthState(const std::string& key, std::string_view owner, OAuthState s, Time ends,
                     Time now) override;
  std::optional<OAuthState> takeOAuthState(const std::string& key, Time now) override;

  bool allow(const std::string& key, size_t limit, std::chrono::milliseconds window,
             std::string_view owner) override;

  size_t count(FlowTable table, std::optional<std::string_view> owner) const override;

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;
  struct Ticket {
    std::string UserID;
    int64_t WrongCodes = 0;
  };

  template <class Table>
  static typename Table::Limits limitsOf(FlowTable table) {
    FlowBounds b = flowBounds(table);
    return {.total = b.total, .perOwner = b.perOwner, .evictWhenFull = b.evictWhenFull};
  }

  // A ticket ends after its limit of wrong codes.
  DeadlineTable<Ticket, Time> tickets_{limitsOf<DeadlineTable<Ticket, Time>>(FlowTable::Tickets)};
  // May name sessions already ended another way; dropping those again changes nothing.
  DeadlineTable<bool, Time> sessionEnds_{
      limitsOf<DeadlineTable<bool, Time>>(FlowTable::SessionEnds)};
  // A code is good for one sign-in only, so nobody who saw it can reuse it within its window.
  std::map<std::string, int64_t> totpLastStep_;
  DeadlineTable<VisitorCode, Time> codes_{
      limitsOf<DeadlineTable<VisitorCode, Time>>(FlowTable::VisitorCodes)};
  std::map<std::string, OidcDoc> oidcDocs_;
  DeadlineTable<OAuthState, Time> oauthStates_{
      limitsOf<DeadlineTable<OAuthState, Time>>(FlowTable::OAuthStates)};
  // The accepted attempts by key; a key ends when its last attempt leaves the window.
  using Attempts = DeadlineTable<std::vector<SteadyTime>, SteadyTime>;
  Attempts limits_{limitsOf<Attempts>(FlowTable::Limiter)};
};

}  // namespace lf
