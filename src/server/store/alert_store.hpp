#pragma once
// The alert tables of the store: the open alerts (so a restart neither repeats a notice nor
// forgets a firing alert) and the history of every notice sent. Writes go through the store's
// write gate. Safe from any thread.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/codec.hpp"
#include "base/time.hpp"
#include "server/state/alertstate.hpp"
#include "server/store/db.hpp"

namespace lf {

// One history row as the API lists it.
struct alertEvent {
  int64_t ID = 0;
  lf::Time Time;
  std::string Status;
  std::string Name;
  std::string Message;
};

constexpr auto fieldsOf(const alertEvent*) {
  return std::tuple{json::field("id", &alertEvent::ID), json::field("time", &alertEvent::Time),
                    json::field("status", &alertEvent::Status),
                    json::field("name", &alertEvent::Name),
                    json::field("message", &alertEvent::Message)};
}

// One history row to add.
struct alertEventRow {
  lf::Time Time;
  std::string OrgID;
  std::string Key;
  std::string Status;
  std::string Name;
  std::string Message;
};

// What one evaluation writes, in one transaction: open alerts to insert or refresh (an existing
// row keeps its organization, kind and first-seen time), keys to delete, history rows to add.
struct alertWrites {
  std::vector<alertState> save;
  std::vector<std::string> remove;
  std::vector<alertEventRow> events;
};

// Writes them in one transaction; false (and a log line) when it failed, so that the next
// evaluation writes every open alert again.
bool writeAlerts(DB& db, const alertWrites& writes);
// Every stored open alert; a row that cannot be read is skipped, a failed query gives none.
std::vector<alertState> loadAlertRows(DB& db);
// The organization's (empty: the server's) history, newest first, at most `limit` rows; a
// failed query gives none.
std::vector<alertEvent> queryAlertEvents(DB& db, const std::string& orgID, int64_t limit);

}  // namespace lf
