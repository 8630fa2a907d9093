#pragma once
// The sign-in flow state held in this process's memory: bounded tables whose entries end at
// their deadlines, behind a lock of their own that every call holds for its few steps.

#include <map>

#include "base/deadline_table.hpp"
#include "base/mutex.hpp"
#include "server/accounts/flow_state.hpp"

namespace lf {

class MemoryFlows final : public FlowState {
 public:
  void putTicket(const std::string& ticket, const std::string& userID, Time ends, Time now) override
      EXCLUDES(mu_);
  std::optional<std::string> ticketUser(const std::string& ticket, Time now) override EXCLUDES(mu_);
  void wrongTicketCode(const std::string& ticket, int64_t limit, Time now) override EXCLUDES(mu_);
  bool endTicket(const std::string& ticket) override EXCLUDES(mu_);

  void putSessionEnd(const std::string& digest, const std::string& userID, Time ends, Time now,
                     std::vector<std::string>& ended) override EXCLUDES(mu_);
  void dropSessionEnd(const std::string& digest) override EXCLUDES(mu_);
  void forgetUser(std::string_view userID) override EXCLUDES(mu_);

  bool useTotpStep(const std::string& userID, int64_t step) override EXCLUDES(mu_);
  void clearLastTotpStep(const std::string& userID) override EXCLUDES(mu_);

  bool putVisitorCode(const std::string& key, std::string_view owner, VisitorCode code, Time ends,
                      Time now) override EXCLUDES(mu_);
  bool tryVisitorCode(const std::string& key, std::string_view hash, int64_t maxTries,
                      Time now) override EXCLUDES(mu_);

  std::optional<OidcDoc> oidcDoc(const std::string& idpID) override EXCLUDES(mu_);
  void putOidcDoc(const std::string& idpID, OidcDoc doc) override EXCLUDES(mu_);
  void dropOidcDoc(const std::string& idpID) override EXCLUDES(mu_);
  bool putOAuthState(const std::string& key, std::string_view owner, OAuthState s, Time ends,
                     Time now) override EXCLUDES(mu_);
  std::optional<OAuthState> takeOAuthState(const std::string& key, Time now) override EXCLUDES(mu_);

  bool allow(const std::string& key, size_t limit, std::chrono::milliseconds window,
             std::string_view owner) override EXCLUDES(mu_);

  size_t count(FlowTable table, std::optional<std::string_view> owner) const override EXCLUDES(mu_);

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

  mutable Mutex mu_;
  // A ticket ends after its limit of wrong codes.
  DeadlineTable<Ticket, Time> tickets_ GUARDED_BY(mu_){
      limitsOf<DeadlineTable<Ticket, Time>>(FlowTable::Tickets)};
  // May name sessions already ended another way; dropping those again changes nothing.
  DeadlineTable<bool, Time> sessionEnds_ GUARDED_BY(mu_){
      limitsOf<DeadlineTable<bool, Time>>(FlowTable::SessionEnds)};
  // A code is good for one sign-in only, so nobody who saw it can reuse it within its window.
  std::map<std::string, int64_t> totpLastStep_ GUARDED_BY(mu_);
  DeadlineTable<VisitorCode, Time> codes_ GUARDED_BY(mu_){
      limitsOf<DeadlineTable<VisitorCode, Time>>(FlowTable::VisitorCodes)};
  std::map<std::string, OidcDoc> oidcDocs_ GUARDED_BY(mu_);
  DeadlineTable<OAuthState, Time> oauthStates_ GUARDED_BY(mu_){
      limitsOf<DeadlineTable<OAuthState, Time>>(FlowTable::OAuthStates)};
  // The accepted attempts by key; a key ends when its last attempt leaves the window.
  using Attempts = DeadlineTable<std::vector<SteadyTime>, SteadyTime>;
  Attempts limits_ GUARDED_BY(mu_){limitsOf<Attempts>(FlowTable::Limiter)};
};

}  // namespace lf
