#pragma once
// The event tables on PostgreSQL, shared by every replica of the server: the same tables and
// answers as the events file, with each call borrowing a connection of a small pool, so calls
// from many threads run side by side and none takes a lock of the server. Ids come from the
// database, so rows written by several replicas at once never collide; every list has its own
// order.

#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/pg/conn_pool.hpp"
#include "server/store/event_store.hpp"

namespace lf {

// Connects to the database at `url` ("postgres://…"), creating the event tables and indexes
// that are missing.
Result<std::unique_ptr<EventStore>> openPgEvents(const std::string& url);

class PgEvents final : public EventStore {
 public:
  explicit PgEvents(std::unique_ptr<pg::ConnPool> pool) : pool_(std::move(pool)) {}

  void addAudit(Time t, std::string_view orgID, std::string_view actor, std::string_view action,
                std::string_view detail) override;
  Status addAccess(std::span<const model::LogEntry> entries) override;
  Result<AccessPage> queryAccess(std::string_view orgID, const AccessQuery& q) override;
  Result<std::vector<AuditEntry>> queryAudit(std::string_view orgID, int64_t limit,
                                             int64_t before) override;

  void addTrafficAt(std::span<const TrafficRow> rows, Time t) override;
  Result<RecentTraffic> recentTraffic(std::string_view mapping, Time now) override;
  Result<int64_t> bytesSince(std::string_view mapping, int64_t hour) override;
  std::vector<TrafficPoint> trafficSeries(std::span<const std::string> mappings, TrafficUnit unit,
                                          int64_t n, Time now) override;
  std::vector<TrafficSource> topSources(std::span<const std::string> mappings, int64_t hours,
                                        int64_t limit, Time now) override;
  std::map<std::string, std::vector<int64_t>> trafficHistory(std::span<const std::string> mappings,
                                                             int64_t hours, Time now) override;

  bool writeAlerts(const alertWrites& writes) override;
  std::vector<alertState> loadAlertRows() override;
  std::vector<alertEvent> queryAlertEvents(const std::string& orgID, int64_t limit) override;

  Result<bool> addDMARC(std::string_view orgID, const dmarc::Report& r) override;
  std::vector<dmarc::Report> dmarcReports(std::string_view orgID, Time since) override;
  Result<int64_t> deleteDMARCDomain(std::string_view orgID, std::string_view domain) override;

  void purge(int64_t accessDays, int64_t auditDays, const std::function<bool()>& stopping) override;

 private:
  // Runs one statement on a borrowed connection.
  Result<pg::Rows> query(std::string_view sql, const std::vector<pg::Param>& params);

  std::unique_ptr<pg::ConnPool> pool_;
};

// Outside text as PostgreSQL can hold it: valid UTF-8 without NUL bytes (the events file keeps
// any bytes). What cannot be held is dropped rather than failing the whole write.
std::string pgText(std::string_view text);
// A column read as a floating-point total; 0 for NULL.
double pgReal(const pg::Rows& rows, int row, int column);

}  // namespace lf
