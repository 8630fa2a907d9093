#pragma once
// The sign-in flow state on PostgreSQL, shared by every replica of the server: a ticket, a
// code or a single-sign-on state made on one replica is found, and used once, on any; a time
// step is used once across all of them; an attempt counts against its limit wherever it is
// made. Each table is bounded as the memory version bounds it, and every change drops a few
// expired entries. Each check-and-change is one statement, so replicas at once cannot both
// win it. Thread-safe: each call borrows a connection of a small pool.

#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/pg/conn_pool.hpp"
#include "server/accounts/flow_state.hpp"

namespace lf {

// Connects to the database at `url` ("postgres://…"), creating the flow tables and functions
// that are missing.
Result<std::unique_ptr<FlowState>> openPgFlows(const std::string& url);

class PgFlows final : public FlowState {
 public:
  explicit PgFlows(std::unique_ptr<pg::ConnPool> pool) : pool_(std::move(pool)) {}

  void putTicket(const std::string& ticket, const std::string& userID, Time ends,
                 Time now) override;
  std::optional<std::string> ticketUser(const std::string& ticket, Time now) override;
  void wrongTicketCode(const std::string& ticket, int64_t limit, Time now) override;
  bool endTicket(const std::string& ticket) override;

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
  // Runs one statement on a borrowed connection; a failure is logged and gives no rows.
  std::optional<pg::Rows> run(std::string_view sql, const std::vector<pg::Param>& params) const;
  // Adds or replaces an entry within its table's bounds; false when refused. The keys that
  // went to make room are added to `dropped` when given.
  bool put(FlowTable table, const std::string& key, std::string_view owner, Time ends, Time now,
           const std::string& data, std::vector<std::string>* dropped = nullptr);

  std::unique_ptr<pg::ConnPool> pool_;
};

}  // namespace lf
