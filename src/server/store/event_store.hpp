#pragma once
// The boundary of the event tables: the access and audit logs, traffic, the open alerts and
// their history, and the DMARC reports. Every call takes no lock of the server and is safe from
// any thread, so handlers call it after releasing mu; writes to these tables never wait behind
// a save of the configuration.

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "lib/dmarc/dmarc.hpp"
#include "lib/model/logentry.hpp"
#include "server/state/alertstate.hpp"
#include "server/state/records.hpp"
#include "server/store/alert_store.hpp"
#include "server/store/log_queries.hpp"
#include "server/store/traffic_queries.hpp"
#include "server/store/traffic_store.hpp"

namespace lf {

class EventStore {
 public:
  virtual ~EventStore() = default;

  // Logs: a failed audit write is logged and dropped; access entries go in one transaction, the
  // first failing insert rolling all of them back.
  virtual void addAudit(Time t, std::string_view orgID, std::string_view actor,
                        std::string_view action, std::string_view detail) = 0;
  virtual Status addAccess(std::span<const model::LogEntry> entries) = 0;
  // The organization's access entries, newest first; each carries the organization.
  virtual Result<AccessPage> queryAccess(std::string_view orgID, const AccessQuery& q) = 0;
  // The organization's audit entries (empty: the server-wide ones), newest first; before above
  // 0 keeps ids below it, and a limit outside 1 to 1000 means 200.
  virtual Result<std::vector<AuditEntry>> queryAudit(std::string_view orgID, int64_t limit,
                                                     int64_t before) = 0;

  // Traffic: one report's counts at time t in one batch, two upserts per mapping and one per
  // source. A failure is logged and drops the whole batch; the totals in the state still count.
  virtual void addTrafficAt(std::span<const TrafficRow> rows, Time t) = 0;
  void addTraffic(std::span<const TrafficRow> rows) { addTrafficAt(rows, Time::now()); }
  // Over the mapping's minute rows of the last 365 minutes. No rows at all: all zero.
  virtual Result<RecentTraffic> recentTraffic(std::string_view mapping, Time now) = 0;
  // Bytes in and out of the mapping's hour rows from that hour bucket on; 0 without rows.
  virtual Result<int64_t> bytesSince(std::string_view mapping, int64_t hour) = 0;
  // n points ending with the current bucket, oldest first, summed over the mappings; zero
  // points when no mapping is given or the query fails.
  virtual std::vector<TrafficPoint> trafficSeries(std::span<const std::string> mappings,
                                                  TrafficUnit unit, int64_t n, Time now) = 0;
  // The sources of the last `hours` hour buckets, the current one included, summed over the
  // mappings: most bytes first, then most connections, then by address; at most `limit`.
  virtual std::vector<TrafficSource> topSources(std::span<const std::string> mappings,
                                                int64_t hours, int64_t limit, Time now) = 0;
  // For each mapping, its bytes per hour of the last `hours` hours, oldest first, the last the
  // current hour; hours outside 1 to 720 mean 24.
  virtual std::map<std::string, std::vector<int64_t>> trafficHistory(
      std::span<const std::string> mappings, int64_t hours, Time now) = 0;

  // Alerts: one evaluation's writes in one transaction; false (and a log line) when it failed,
  // so that the next evaluation writes every open alert again.
  virtual bool writeAlerts(const alertWrites& writes) = 0;
  // Every stored open alert; a row that cannot be read is skipped, a failed query gives none.
  virtual std::vector<alertState> loadAlertRows() = 0;
  // The organization's (empty: the server's) history, newest first, at most `limit` rows; a
  // failed query gives none.
  virtual std::vector<alertEvent> queryAlertEvents(const std::string& orgID, int64_t limit) = 0;

  // DMARC: stores the report unless its row exists; whether it was inserted (false: a
  // duplicate).
  virtual Result<bool> addDMARC(std::string_view orgID, const dmarc::Report& r) = 0;
  // The organization's reports that ended after `since`, by ascending end. Rows that do not
  // decode are skipped; a failed query gives none.
  virtual std::vector<dmarc::Report> dmarcReports(std::string_view orgID, Time since) = 0;
  // Deletes the organization's reports on the domain; gives how many went.
  virtual Result<int64_t> deleteDMARCDomain(std::string_view orgID, std::string_view domain) = 0;

  // Removes rows older than their retention, in bounded batches that let other writes in
  // between, until done or until `stopping` answers true. Each table stands on its own; errors
  // end that table's purge and are otherwise ignored.
  virtual void purge(int64_t accessDays, int64_t auditDays,
                     const std::function<bool()>& stopping) = 0;
};

}  // namespace lf
