/*
 * Joins two stores into one by passing calls on to the half that holds the data. Configuration,
 * the write turn and the watch for other writers go to one half; logs, traffic, alerts and DMARC
 * reports go to the other, with arguments and results handed through unchanged. It has no lock and
 * no state besides the two pointers, so each half's rules on threads and call order bind the
 * caller directly. Nothing may be forwarded after close, which leaves both pointers empty.
 */
#pragma once
// A store whose configuration and event tables are kept apart, such as both on the database
// server the replicas share: that server does its own upkeep, the purge forgets old records of
// removals as well, and closing lets go of both.

#include <memory>
#include <utility>

#include "server/store/retention.hpp"
#include "server/store/store.hpp"

namespace lf {

class SplitStore final : public Store {
 public:
  // Takes ownership of both halves. Neither may be null, since the methods below use them without
  // a check.
  SplitStore(std::unique_ptr<ConfigStore> config, std::unique_ptr<EventStore> events)
      : config_(std::move(config)), events_(std::move(events)) {}

  Result<bool> load(state& st) override { return config_->load(st); }
  Status persist(const state& st) override { return config_->persist(st); }
  Status persistTouched(const state& st, const TouchedRows& touched) override {
    return config_->persistTouched(st, touched);
  }
  Status persistSeen(const SeenBatch& batch) override { return config_->persistSeen(batch); }
  void revert(state& st) override { config_->revert(st); }
  int64_t revision() const override { return config_->revision(); }
  Result<ConfigChanges> changesSince(int64_t revision) override {
    return config_->changesSince(revision);
  }
  void orderByPlace(SeenBatch& batch) override { config_->orderByPlace(batch); }
  void purgeRemovals(Time before, const std::function<bool()>& stopping) override {
    config_->purgeRemovals(before, stopping);
  }
  Status unsealAll(state& st) const override { return config_->unsealAll(st); }
  uint64_t transactions() const override { return config_->transactions(); }
  // The turn and the persists must reach the same half: in PgConfigStore, for one, catchUp applies
  // what beginWrite read, and a persist outside the turn is refused.
  Status beginWrite() override { return config_->beginWrite(); }
  Result<bool> catchUp(state& st) override { return config_->catchUp(st); }
  void endWrite() override { config_->endWrite(); }
  bool shared() const override { return config_->shared(); }
  bool othersWrote() override { return config_->othersWrote(); }
  // Holds up the calling thread while the configuration half waits, but takes no lock here, so
  // calls from other threads can still pass through.
  Result<bool> waitForOthers(std::chrono::milliseconds timeout) override {
    return config_->waitForOthers(timeout);
  }

  void addAudit(Time t, std::string_view orgID, std::string_view actor, std::string_view action,
                std::string_view detail) override {
    events_->addAudit(t, orgID, actor, action, detail);
  }
  Status addAccess(std::span<const model::LogEntry> entries) override {
    return events_->addAccess(entries);
  }
  Result<AccessPage> queryAccess(std::string_view orgID, const AccessQuery& q) override {
    return events_->queryAccess(orgID, q);
  }
  Result<std::vector<AuditEntry>> queryAudit(std::string_view orgID, int64_t limit,
                                             int64_t before) override {
    return events_->queryAudit(orgID, limit, before);
  }
  void addTrafficAt(std::span<const TrafficRow> rows, Time t) override {
    events_->addTrafficAt(rows, t);
  }
  Result<RecentTraffic> recentTraffic(std::string_view mapping, Time now) override {
    return events_->recentTraffic(mapping, now);
  }
  Result<int64_t> bytesSince(std::string_view mapping, int64_t hour) override {
    return events_->bytesSince(mapping, hour);
  }
  // The plain container has no place for an error, so an empty result need not mean that there was
  // no traffic; recentTraffic and bytesSince return a Result instead.
  std::vector<TrafficPoint> trafficSeries(std::span<const std::string> mappings, TrafficUnit unit,
                                          int64_t n, Time now) override {
    return events_->trafficSeries(mappings, unit, n, now);
  }
  std::vector<TrafficSource> topSources(std::span<const std::string> mappings, int64_t hours,
                                        int64_t limit, Time now) override {
    return events_->topSources(mappings, hours, limit, now);
  }
  std::map<std::string, std::vector<int64_t>> trafficHistory(std::span<const std::string> mappings,
                                                             int64_t hours, Time now) override {
    return events_->trafficHistory(mappings, hours, now);
  }
  bool writeAlerts(const alertWrites& writes) override { return events_->writeAlerts(writes); }
  std::vector<alertState> loadAlertRows() override { return events_->loadAlertRows(); }
  std::vector<alertEvent> queryAlertEvents(const std::string& orgID, int64_t limit) override {
    return events_->queryAlertEvents(orgID, limit);
  }
  Result<bool> addDMARC(std::string_view orgID, const dmarc::Report& r) override {
    return events_->addDMARC(orgID, r);
  }
  std::vector<dmarc::Report> dmarcReports(std::string_view orgID, Time since) override {
    return events_->dmarcReports(orgID, since);
  }
  Result<int64_t> deleteDMARCDomain(std::string_view orgID, std::string_view domain) override {
    return events_->deleteDMARCDomain(orgID, domain);
  }
  void purge(int64_t accessDays, int64_t auditDays,
             const std::function<bool()>& stopping) override {
    events_->purge(accessDays, auditDays, stopping);
    // The caller's days go to the event tables alone; the removals have a cut of their own, taken
    // once the event purge has returned. This call is made even if stopping has turned true
    // meanwhile, so ending early is up to the half that receives it.
    config_->purgeRemovals(removalsCut(Time::now()), stopping);
  }

  void checkpoint() override {}
  void close() override {
    // Resetting an empty pointer does nothing, so a second close or the destructor finds nothing
    // left to release. Without a close the order is the same, as members are destroyed in reverse
    // of their declaration: events_, then config_.
    events_.reset();
    config_.reset();
  }

 private:
  std::unique_ptr<ConfigStore> config_;
  std::unique_ptr<EventStore> events_;
};

}  // namespace lf
