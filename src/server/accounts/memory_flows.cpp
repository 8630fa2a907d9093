/*
 * Keeps the short-lived state of sign-ins in memory: tickets, session ends, one-time codes,
 * provider documents and rate limits. Each public call takes the one lock, does its few table
 * steps and hands back copies, so no pointer into a table outlives the lock. Callers pass the time
 * for entries with deadlines, while the limiter reads the steady clock itself. Owners given to the
 * tables serve for erasing by user and for counting.
 */
#include "server/accounts/memory_flows.hpp"

#include <algorithm>

#include "base/crypto.hpp"

namespace lf {

namespace {

template <class Table>
size_t countOf(const Table& t, std::optional<std::string_view> owner) {
  return owner ? t.ownedBy(*owner) : t.size();
}

}  // namespace

void MemoryFlows::putTicket(const std::string& ticket, const std::string& userID, Time ends,
                            Time now) {
  MutexLock lock(mu_);
  tickets_.put(ticket, userID, Ticket{userID}, ends, now);
}

std::optional<std::string> MemoryFlows::ticketUser(const std::string& ticket, Time now) {
  MutexLock lock(mu_);
  const Ticket* t = tickets_.find(ticket, now);
  return t != nullptr ? std::optional(t->UserID) : std::nullopt;
}

// With a limit of 5, the fifth wrong code raises the count to 5 and erases the ticket, so the
// password step must be done again. A ticket that is not found is ignored.
void MemoryFlows::wrongTicketCode(const std::string& ticket, int64_t limit, Time now) {
  MutexLock lock(mu_);
  if (Ticket* t = tickets_.find(ticket, now); t != nullptr && ++t->WrongCodes >= limit) {
    tickets_.erase(ticket);
  }
}

bool MemoryFlows::endTicket(const std::string& ticket) {
  MutexLock lock(mu_);
  return tickets_.erase(ticket);
}

void MemoryFlows::putSessionEnd(const std::string& digest, const std::string& userID, Time ends,
                                Time now, std::vector<std::string>& ended) {
  MutexLock lock(mu_);
  sessionEnds_.put(digest, userID, true, ends, now, &ended);
}

void MemoryFlows::dropSessionEnd(const std::string& digest) {
  MutexLock lock(mu_);
  sessionEnds_.erase(digest);
}

// Works because tickets and session ends are stored with the user as their owner. The last TOTP
// step stays until clearLastTotpStep.
void MemoryFlows::forgetUser(std::string_view userID) {
  MutexLock lock(mu_);
  sessionEnds_.eraseOwned(userID);
  tickets_.eraseOwned(userID);
}

// After step 100 is used, 100 and 99 are refused and 101 is accepted. A user without an entry has
// the step stored by try_emplace and accepted.
bool MemoryFlows::useTotpStep(const std::string& userID, int64_t step) {
  MutexLock lock(mu_);
  auto [it, added] = totpLastStep_.try_emplace(userID, step);
  if (added || step > it->second) {
    it->second = step;
    return true;
  }
  return false;
}

void MemoryFlows::clearLastTotpStep(const std::string& userID) {
  MutexLock lock(mu_);
  totpLastStep_.erase(userID);
}

bool MemoryFlows::putVisitorCode(const std::string& key, std::string_view owner, VisitorCode code,
                                 Time ends, Time now) {
  MutexLock lock(mu_);
  return codes_.put(key, owner, std::move(code), ends, now);
}

bool MemoryFlows::tryVisitorCode(const std::string& key, std::string_view hash, int64_t maxTries,
                                 Time now) {
  MutexLock lock(mu_);
  VisitorCode* c = codes_.find(key, now);
  if (c == nullptr || c->Tries >= maxTries) {
    return false;
  }
  // Counted before the comparison, so a right code uses a try too. With maxTries 3 a fourth call
  // fails even with the right code.
  c->Tries += 1;
  bool matched = constantTimeEquals(hash, c->Hash);
  if (matched) {
    codes_.erase(key);
  }
  return matched;
}

std::optional<OidcDoc> MemoryFlows::oidcDoc(const std::string& idpID) {
  MutexLock lock(mu_);
  auto it = oidcDocs_.find(idpID);
  return it != oidcDocs_.end() ? std::optional(it->second) : std::nullopt;
}

void MemoryFlows::putOidcDoc(const std::string& idpID, OidcDoc doc) {
  MutexLock lock(mu_);
  oidcDocs_[idpID] = std::move(doc);
}

void MemoryFlows::dropOidcDoc(const std::string& idpID) {
  MutexLock lock(mu_);
  oidcDocs_.erase(idpID);
}

bool MemoryFlows::putOAuthState(const std::string& key, std::string_view owner, OAuthState s,
                                Time ends, Time now) {
  MutexLock lock(mu_);
  return oauthStates_.put(key, owner, std::move(s), ends, now);
}

std::optional<OAuthState> MemoryFlows::takeOAuthState(const std::string& key, Time now) {
  MutexLock lock(mu_);
  return oauthStates_.take(key, now);
}

bool MemoryFlows::allow(const std::string& key, size_t limit, std::chrono::milliseconds window,
                        std::string_view owner) {
  MutexLock lock(mu_);
  auto now = std::chrono::steady_clock::now();
  limits_.sweep(now, Attempts::kSweepSteps);
  auto* times = limits_.find(key, now);
  if (times == nullptr) {
    return limit > 0 && limits_.put(key, owner, {now}, now + window, now);
  }
  // With a window of 60 s, an attempt made at 0 s no longer counts at exactly 60 s. Refused
  // attempts are not stored, so they do not lengthen the wait.
  std::erase_if(*times, [&](auto t) { return now - t >= window; });
  if (times->size() >= limit) {
    return false;
  }
  times->push_back(now);
  // The key must outlive its newest attempt; without this it would end with the deadline of its
  // first one and forget the later attempts.
  limits_.extend(key, now + window);
  return true;
}

size_t MemoryFlows::count(FlowTable table, std::optional<std::string_view> owner) const {
  MutexLock lock(mu_);
  switch (table) {
    case FlowTable::Tickets:
      return countOf(tickets_, owner);
    case FlowTable::SessionEnds:
      return countOf(sessionEnds_, owner);
    case FlowTable::VisitorCodes:
      return countOf(codes_, owner);
    case FlowTable::OAuthStates:
      return countOf(oauthStates_, owner);
    case FlowTable::Limiter:
      return countOf(limits_, owner);
  }
  return 0;
}

}  // namespace lf
