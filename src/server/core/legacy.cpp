// One-time import of the older file-based format: a state file and two line-per-record logs.

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.hpp"
#include "base/log.hpp"
#include "server/core/server.hpp"

namespace lf {

namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxLogLine = 1 << 20;

// An audit line of the legacy log.
struct LegacyAudit {
  int64_t ID = 0;
  lf::Time Time;
  std::string OrgID;
  std::string Actor;
  std::string Action;
  std::string Detail;
};

constexpr auto fieldsOf(const LegacyAudit*) {
  using json::field;
  return std::tuple{field("id", &LegacyAudit::ID),         field("time", &LegacyAudit::Time),
                    field("orgId", &LegacyAudit::OrgID),   field("actor", &LegacyAudit::Actor),
                    field("action", &LegacyAudit::Action), field("detail", &LegacyAudit::Detail)};
}

// Decodes each line of the file into T and hands it on; undecodable lines are dropped and a
// line over the limit ends the file. Renames the file afterwards. False when it did not open.
template <class T, class F>
bool readJSONLines(const fs::path& path, F&& each) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    return false;
  }
  // Reads at most the limit per line; a longer line sets failbit and ends the file.
  std::vector<char> line(kMaxLogLine + 2);
  while (in.getline(line.data(), static_cast<std::streamsize>(line.size()))) {
    // The count includes the line feed, except on a last line that has none.
    auto n = static_cast<size_t>(in.gcount()) - (in.eof() ? 0 : 1);
    T rec;
    if (json::decode(std::string_view(line.data(), n), rec)) {
      each(std::move(rec));
    }
  }
  in.close();
  std::error_code ec;
  fs::rename(path, path.string() + ".migrated", ec);
  return true;
}

}  // namespace

Status Server::migrateLegacy() {
  fs::path path = fs::path(dir_) / "state.json";
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    return {};
  }
  std::stringstream text;
  text << in.rdbuf();
  in.close();
  if (auto decoded = json::decode(text.str(), st); !decoded) {
    return fail(errorf("import %s: %w", path.string(), decoded.error()));
  }
  // An older release may have left sealed values in the file; in memory they are open.
  if (auto opened = db_->unsealAll(st); !opened) {
    return fail(errorf("import %s: %w", path.string(), opened.error()));
  }
  if (auto saved = db_->persist(st); !saved) {
    return saved;
  }
  importLegacyLogs();
  std::error_code ec;
  fs::rename(path, path.string() + ".migrated", ec);
  logf("imported %s into the database (kept as %s.migrated)", path.string(), path.string());
  return {};
}

void Server::importLegacyLogs() {
  fs::path logs = fs::path(dir_) / "logs";
  std::vector<model::LogEntry> access;
  readJSONLines<model::LogEntry>(logs / "access.jsonl",
                                 [&](model::LogEntry e) { access.push_back(std::move(e)); });
  (void)events_->addAccess(access);
  readJSONLines<LegacyAudit>(logs / "audit.jsonl", [&](const LegacyAudit& a) {
    events_->addAudit(a.Time, a.OrgID, a.Actor, a.Action, a.Detail);
  });
}

}  // namespace lf
