/*
 * Turns stored traffic counts into JSON replies for one organization. The history and detail
 * handlers settle which mappings belong to the caller while holding srv.mu, then query
 * srv.events() with the lock released; the identifiers are copied strings, so later changes to the
 * state cannot invalidate them. The totals handler is different: it reads just the in-memory state
 * and writes its reply still under the lock. The detail view adds a sum and a peak to its series,
 * worked out here from the points rather than by a further query.
 */
#include "server/telemetry/traffic.hpp"

#include <array>
#include <charconv>
#include <map>
#include <optional>

#include "server/http/reply.hpp"
#include "server/store/traffic_queries.hpp"

namespace lf {

namespace {

constexpr int64_t kDetailSources = 10;

struct DetailRange {
  std::string_view name;
  TrafficUnit unit;
  int64_t points;
  int64_t sourceHours;
};

// points times the unit gives the span: 360 minutes are 6 hours, 168 hours are 7 days, 720 hours
// are 30 days. sourceHours can be shorter than the span, which is why the reply carries
// sourcesHours beside the sources.
constexpr std::array<DetailRange, 5> kRanges = {{
    {"1h", TrafficUnit::Minute, 60, 1},
    {"6h", TrafficUnit::Minute, 360, 6},
    {"24h", TrafficUnit::Hour, 24, 24},
    {"7d", TrafficUnit::Hour, 168, 168},
    // Source rows are kept for 168 hours only.
    {"30d", TrafficUnit::Hour, 720, 168},
}};

// An empty name selects 24h; an unknown one gives nullopt, which the caller answers with 400.
std::optional<DetailRange> rangeNamed(std::string_view name) {
  if (name.empty()) {
    name = "24h";
  }
  for (const DetailRange& r : kRanges) {
    if (r.name == name) {
      return r;
    }
  }
  return std::nullopt;
}

struct TrafficDetail {
  std::string Name;
  std::string Range;
  int64_t BucketSeconds = 0;
  std::vector<TrafficPoint> Points;
  TrafficPoint Total;
  // Bytes in and out of the busiest bucket, per BucketSeconds and not per second: 6000 in a minute
  // bucket is 100 bytes a second.
  int64_t PeakBucket = 0;
  std::vector<TrafficSource> Sources;
  int64_t SourcesHours = 0;
};

constexpr auto fieldsOf(const TrafficDetail*) {
  return std::tuple{json::field("name", &TrafficDetail::Name),
                    json::field("range", &TrafficDetail::Range),
                    json::field("bucketSeconds", &TrafficDetail::BucketSeconds),
                    json::field("points", &TrafficDetail::Points),
                    json::field("total", &TrafficDetail::Total),
                    json::field("peakBucket", &TrafficDetail::PeakBucket),
                    json::field("sources", &TrafficDetail::Sources),
                    json::field("sourcesHours", &TrafficDetail::SourcesHours)};
}

// Counters of many buckets stay at the top of the 64-bit range instead of wrapping.
void addTo(TrafficPoint& sum, const TrafficPoint& p) {
  sum.Conns = saturatingAdd(sum.Conns, p.Conns);
  sum.BytesIn = saturatingAdd(sum.BytesIn, p.BytesIn);
  sum.BytesOut = saturatingAdd(sum.BytesOut, p.BytesOut);
}

// Expects a fresh d, since Total is added to and PeakBucket can only rise. Both queries get the
// same now, so the series and the sources are taken relative to one instant.
void fillDetail(Server& srv, const DetailRange& range, const std::vector<std::string>& ids,
                TrafficDetail& d) {
  Time now = Time::now();
  d.Range = range.name;
  d.BucketSeconds = range.unit == TrafficUnit::Minute ? 60 : 3600;
  d.Points = srv.events().trafficSeries(ids, range.unit, range.points, now);
  for (const TrafficPoint& p : d.Points) {
    addTo(d.Total, p);
    // Both directions are added within a bucket before comparing: buckets of 10 in, 5 out and 2
    // in, 20 out peak at 22, not at 30.
    d.PeakBucket = std::max(d.PeakBucket, saturatingAdd(p.BytesIn, p.BytesOut));
  }
  d.Sources = srv.events().topSources(ids, range.sourceHours, kDetailSources, now);
  d.SourcesHours = range.sourceHours;
}

std::vector<std::string> mappingIDsLocked(Server& srv, std::string_view orgID) REQUIRES(srv.mu) {
  std::vector<std::string> ids;
  for (const model::Mapping& m : srv.st.Mappings) {
    if (m.OrgID == orgID) {
      ids.push_back(m.ID);
    }
  }
  return ids;
}

// The "hours" parameter; anything but a whole number from 1 to 720 means 24.
int64_t historyHours(std::string_view text) {
  int64_t hours = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), hours);
  // from_chars stops at the first character that does not fit, so the end check turns down "24h"
  // and "1.5", while ec catches empty and overflowing text. "0" and "721" parse, then fail the
  // range.
  bool whole = ec == std::errc() && end == text.data() + text.size();
  return whole && hours >= 1 && hours <= 720 ? hours : 24;
}

}  // namespace

void getOrgStats(Server& srv, http::Request&, http::Response& res, const orgCtx& c) {
  std::map<std::string, Total> totals;
  MutexLock lock(srv.mu);
  for (const model::Mapping& m : srv.st.Mappings) {
    if (m.OrgID != c.Org.ID) {
      continue;
    }
    // A mapping without recorded totals is left out of the reply rather than shown with zeros.
    if (auto it = srv.st.Totals.find(m.ID); it != srv.st.Totals.end()) {
      totals.emplace(m.ID, it->second);
    }
  }
  writeJSON(res, 200, totals);
}

void getOrgTraffic(Server& srv, http::Request& req, http::Response& res, const orgCtx& c) {
  int64_t hours = historyHours(req.queryValue("hours"));
  std::vector<std::string> ids;
  {
    MutexLock lock(srv.mu);
    ids = mappingIDsLocked(srv, c.Org.ID);
  }
  writeJSON(res, 200, srv.events().trafficHistory(ids, hours, Time::now()));
}

void getOrgTrafficDetail(Server& srv, http::Request& req, http::Response& res, const orgCtx& c) {
  std::optional<DetailRange> range = rangeNamed(req.queryValue("range"));
  if (!range) {
    fail(res, 400, "range must be 1h, 6h, 24h, 7d or 30d");
    return;
  }
  std::string id(req.param("id"));
  TrafficDetail d;
  std::vector<std::string> ids;
  {
    MutexLock lock(srv.mu);
    if (id == "all") {
      d.Name = "All resources";
      ids = mappingIDsLocked(srv, c.Org.ID);
    } else {
      const model::Mapping* m = findByID(srv.st.Mappings, id);
      // Another organization's mapping gets the same 404 as a missing one, so the reply does not
      // reveal that the identifier exists.
      if (m == nullptr || m->OrgID != c.Org.ID) {
        fail(res, 404, "no such resource");
        return;
      }
      d.Name = m->Name;
      ids.push_back(m->ID);
    }
  }
  fillDetail(srv, *range, ids, d);
  writeJSON(res, 200, d);
}

}  // namespace lf
