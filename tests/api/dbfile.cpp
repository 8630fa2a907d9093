#include "api/dbfile.hpp"

#include <stdexcept>

#include "server/core/server.hpp"
#include "server/store/datadir.hpp"
#include "server/store/db.hpp"

namespace lf::test {

namespace {

sqlite::Conn openFile(const std::string& path) {
  auto conn = sqlite::Conn::open(path);
  if (!conn) {
    throw std::runtime_error(conn.error().message());
  }
  exec(*conn, "PRAGMA busy_timeout = 5000");
  return std::move(*conn);
}

}  // namespace

sqlite::Conn openDisk(const std::string& dir) { return openFile(dir + "/lanterfell.db"); }

sqlite::Pool& eventConnections(Server& srv) { return dynamic_cast<DB&>(srv.events()).sql(); }

sqlite::Conn openEvents(const std::string& dir) {
  return openFile(eventsFileOf(dir + "/lanterfell.db"));
}

void exec(sqlite::Conn& conn, std::string_view sql) {
  if (auto st = conn.exec(sql); !st) {
    throw std::runtime_error(st.error().message());
  }
}

void forEachRow(sqlite::Conn& conn, std::string_view sql,
                const std::function<void(const sqlite::Stmt&)>& row) {
  auto stmt = conn.prepare(sql);
  if (!stmt) {
    throw std::runtime_error(stmt.error().message());
  }
  for (;;) {
    auto more = stmt->step();
    if (!more) {
      throw std::runtime_error(more.error().message());
    }
    if (!*more) {
      return;
    }
    // The statement shows this row only until the next step, so the callback must copy what it
    // keeps.
    row(*stmt);
  }
}

std::vector<std::string> column(sqlite::Conn& conn, std::string_view sql) {
  std::vector<std::string> out;
  forEachRow(conn, sql, [&](const sqlite::Stmt& stmt) { out.push_back(stmt.text(0)); });
  return out;
}

std::optional<std::string> rowData(sqlite::Conn& conn, std::string_view kind, std::string_view id) {
  auto stmt = conn.prepare("SELECT data FROM entities WHERE kind = ? AND id = ?");
  if (!stmt || !stmt->bindAll(kind, id)) {
    throw std::runtime_error("select entity");
  }
  auto more = stmt->step();
  if (!more || !*more) {
    return std::nullopt;
  }
  return stmt->text(0);
}

}  // namespace lf::test
