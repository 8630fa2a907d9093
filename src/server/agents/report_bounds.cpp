/*
 * Decides whether an agent's report is small enough to accept. Each withinLimits overload joins
 * its checks with &&, so the first limit exceeded ends the work. Within a table or list the number
 * of entries is tested before any entry is encoded, which keeps an oversized one from costing an
 * encoding per entry.
 */
#include "server/agents/report_bounds.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "base/json/codec.hpp"

namespace lf {

namespace {

using L = ReportLimits;

bool shortTexts(const std::vector<std::string>& list, size_t most) {
  return list.size() <= most && std::all_of(list.begin(), list.end(), [](const std::string& s) {
           return s.size() <= L::kShortText;
         });
}

// Measures the JSON text rather than the fields, so nested values, field names and escapes all
// count. The value is encoded in full first; a size equal to the limit still passes.
template <class T>
bool encodesWithin(const T& value, size_t bytes) {
  return json::encode(value).size() <= bytes;
}

bool containersWithin(const std::vector<model::Container>& list) {
  return list.size() <= L::kContainers &&
         std::all_of(list.begin(), list.end(), [](const model::Container& c) {
           return encodesWithin(c, L::kContainerBytes);
         });
}

// The version and update fields both kinds of report carry.
template <class Report>
bool updateFieldsWithin(const Report& r) {
  return r.Version.size() <= L::kShortText && r.UpdateID.size() <= L::kShortText &&
         r.UpdateStage.size() <= L::kShortText && r.UpdateMsg.size() <= L::kMessage &&
         r.UpdateLog.size() <= L::kUpdateLines && r.PublicKey.size() <= L::kKeyText;
}

bool counted(int64_t conns, int64_t bytesIn, int64_t bytesOut) {
  return conns >= 0 && bytesIn >= 0 && bytesOut >= 0;
}

bool statsWithin(const std::map<std::string, model::Stat>& stats) {
  if (stats.size() > L::kEntries) {
    return false;
  }
  // A running total over the whole report, not a limit per stat: 4000 sources in one stat and 97
  // in the next make 4097 and refuse it. Adding before the inner loop means a stat that crosses
  // the limit is never walked.
  size_t sources = 0;
  for (const auto& [id, s] : stats) {
    sources += s.Sources.size();
    if (sources > L::kSources || !counted(s.Conns, s.BytesIn, s.BytesOut)) {
      return false;
    }
    for (const model::SourceStat& src : s.Sources) {
      if (src.IP.size() > L::kShortText || !counted(src.Conns, src.BytesIn, src.BytesOut)) {
        return false;
      }
    }
  }
  return true;
}

template <class T>
bool entriesWithin(const std::map<std::string, T>& table, size_t bytes) {
  return table.size() <= L::kEntries &&
         std::all_of(table.begin(), table.end(), [bytes](const auto& kv) {
           return kv.first.size() <= L::kShortText && encodesWithin(kv.second, bytes);
         });
}

}  // namespace

bool withinLimits(const model::EdgeReport& r) {
  return shortTexts(r.IPs, L::kIPs) && updateFieldsWithin(r) &&
         entriesWithin(r.Status, L::kStatusBytes) && statsWithin(r.Stats) &&
         entriesWithin(r.MailChecks, L::kMailCheckBytes) && containersWithin(r.Containers);
}

bool withinLimits(const model::SiteReport& r) {
  return shortTexts(r.Connected, L::kConnected) && updateFieldsWithin(r) &&
         r.MailEgress.size() <= L::kEntries && containersWithin(r.Containers);
}

}  // namespace lf
