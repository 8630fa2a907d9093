#pragma once
// The rows of the alert tables as the event store reads and writes them: the open alerts (so a
// restart neither repeats a notice nor forgets a firing alert) and the history of every notice
// sent.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/codec.hpp"
#include "base/time.hpp"
#include "server/state/alertstate.hpp"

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

}  // namespace lf
