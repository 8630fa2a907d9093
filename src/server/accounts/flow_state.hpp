#pragma once
// The short-lived state of sign-ins in flight: second-step tickets, when sessions end, the last
// two-factor step of each user, visitors' e-mailed codes, single-sign-on documents and states,
// and the rate limiter's attempts. Every call is safe from any thread and takes no lock of the
// server, so handlers make it outside mu where they can. Kept in this process's memory
// (memory_flows.hpp, lost on restart) or, shared by replicas, in PostgreSQL (pg_flows.hpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "server/accounts/oidc_tables.hpp"

namespace lf {

// A visitor's e-mailed code: the SHA-256 of the code (hexadecimal) and the tries made on it.
struct VisitorCode {
  std::string Hash;
  int64_t Tries = 0;
};

// The tables whose size a caller may ask for.
enum class FlowTable { Tickets, SessionEnds, VisitorCodes, OAuthStates, Limiter };

// How many entries a table holds at most, in all and per owner (0: owners are not bounded one
// by one), and whether a new entry in a full table pushes out the one that ends soonest or is
// refused.
struct FlowBounds {
  size_t total = 0;
  size_t perOwner = 0;
  bool evictWhenFull = false;
};

constexpr FlowBounds flowBounds(FlowTable table) {
  switch (table) {
    // A correct password earns a ticket, so a full table pushes out the oldest.
    case FlowTable::Tickets:
      return {.total = 10000, .perOwner = 8, .evictWhenFull = true};
    // No user holds more than a bounded number of sessions.
    case FlowTable::SessionEnds:
      return {.total = 200000, .perOwner = 64, .evictWhenFull = true};
    // Anybody may ask for a code or start a sign-in, so a full table refuses new ones.
    case FlowTable::VisitorCodes:
      return {.total = 10000, .perOwner = 32};
    case FlowTable::OAuthStates:
      return {.total = 10000, .perOwner = 16};
    // Under a flood of keys from many networks the key nearest its end makes room.
    case FlowTable::Limiter:
      return {.total = 50000, .perOwner = 1024, .evictWhenFull = true};
  }
  return {};
}

class FlowState {
 public:
  virtual ~FlowState() = default;

  // Second-step tickets, owned by their user; a full table pushes out the oldest.
  virtual void putTicket(const std::string& ticket, const std::string& userID, Time ends,
                         Time now) = 0;
  // The user of a ticket that is known and has not expired.
  virtual std::optional<std::string> ticketUser(const std::string& ticket, Time now) = 0;
  // Counts one wrong code on the ticket and ends it at the `limit`th.
  virtual void wrongTicketCode(const std::string& ticket, int64_t limit, Time now) = 0;
  // Ends the ticket; true for the one call that ended it, so two requests racing on one ticket
  // never both sign in.
  virtual bool endTicket(const std::string& ticket) = 0;

  // When each stored session ends, owned by its user; `ended` receives the sessions pushed out
  // to make room (expired or the user's oldest).
  virtual void putSessionEnd(const std::string& digest, const std::string& userID, Time ends,
                             Time now, std::vector<std::string>& ended) = 0;
  virtual void dropSessionEnd(const std::string& digest) = 0;
  // Drops the user's session ends and tickets.
  virtual void forgetUser(std::string_view userID) = 0;

  // Records the time step as the last whose code signed the user in, unless that one is the
  // same or later: true when recorded. One check and change, so a code is good only once.
  virtual bool useTotpStep(const std::string& userID, int64_t step) = 0;
  virtual void clearLastTotpStep(const std::string& userID) = 0;

  // Visitors' codes by key, owned by the network that asked; false when that network or the
  // table is full.
  virtual bool putVisitorCode(const std::string& key, std::string_view owner, VisitorCode code,
                              Time ends, Time now) = 0;
  // Counts one try on a live code with fewer than `maxTries`; true when `hash` is its hash,
  // and then the code is used up.
  virtual bool tryVisitorCode(const std::string& key, std::string_view hash, int64_t maxTries,
                              Time now) = 0;

  // Single sign-on discovery documents (or failures) by provider id.
  virtual std::optional<OidcDoc> oidcDoc(const std::string& idpID) = 0;
  virtual void putOidcDoc(const std::string& idpID, OidcDoc doc) = 0;
  virtual void dropOidcDoc(const std::string& idpID) = 0;
  // Sign-ins in flight by state value, owned by the network that started them; false when
  // full. A state is taken at most once.
  virtual bool putOAuthState(const std::string& key, std::string_view owner, OAuthState s,
                             Time ends, Time now) = 0;
  virtual std::optional<OAuthState> takeOAuthState(const std::string& key, Time now) = 0;

  // The rate limiter: records an attempt and says whether it is within `limit` accepted
  // attempts per `window` for the key; no `owner` can fill the limiter's table.
  virtual bool allow(const std::string& key, size_t limit, std::chrono::milliseconds window,
                     std::string_view owner) = 0;

  // How many entries a table holds, all of them or, with an owner, that owner's.
  virtual size_t count(FlowTable table, std::optional<std::string_view> owner = {}) const = 0;
};

}  // namespace lf
