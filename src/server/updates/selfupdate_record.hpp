#pragma once
// The record of the server's own update: progress notes kept in memory (`selfUpd`, under its
// own mutex) and in the data directory's "update.log" (mode 0600), which outlives the restart
// into a new release so the outcome can still be shown. File errors are ignored: the log is a
// convenience and must never stop an update.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/server.hpp"
#include "server/updates/update_state.hpp"

namespace lf {

// What the status route shows.
struct SelfUpdateStatus {
  bool Running = false;
  std::string Stage;
  int64_t Pct = 0;
  std::vector<std::string> Lines;
  std::string Version;
};

constexpr auto fieldsOf(const SelfUpdateStatus*) {
  using json::field;
  return std::tuple{field("running", &SelfUpdateStatus::Running),
                    field("stage", &SelfUpdateStatus::Stage), field("pct", &SelfUpdateStatus::Pct),
                    field("lines", &SelfUpdateStatus::Lines),
                    field("version", &SelfUpdateStatus::Version)};
}

// A non-empty stage replaces the stage, a percentage of 0 or more the percentage; a non-empty
// line is stamped, kept (the last 200) and appended to the log file.
void selfNote(Server& srv, std::string_view stage, int64_t pct, std::string_view line)
    EXCLUDES(srv.selfUpd->mu);

// Marks an update running from a clean record and empties the log file; false when one runs.
bool beginSelfUpdate(Server& srv) EXCLUDES(srv.selfUpd->mu);
void endSelfUpdate(Server& srv) EXCLUDES(srv.selfUpd->mu);

// The record in memory; when it holds no lines (after a restart), the log file's last lines
// with the outcome they end in.
SelfUpdateStatus selfUpdateStatus(Server& srv) EXCLUDES(srv.selfUpd->mu);

// The last `count` lines of the update log, without their line feeds.
std::vector<std::string> updateLogTail(const std::string& path, size_t count);
std::string updateLogPath(const Server& srv);

}  // namespace lf
