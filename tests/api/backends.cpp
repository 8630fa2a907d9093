/*
 * Puts a test server's storage on one of two backends, chosen once by the stored kind and branched
 * on in each helper. For PostgreSQL the constructor takes a fresh database and keeps its URL,
 * which the options, the flow state and the SQL helpers then share. For SQLite the URL stays
 * unset, and the SQL helpers open the files in the given server's data directory instead.
 * PostgreSQL errors surface as std::runtime_error with the driver's message, so a test cannot go
 * on with a half-made backend.
 */
#include "api/backends.hpp"

#include <stdexcept>

#include "api/dbfile.hpp"
#include "api/pg_cluster.hpp"
#include "base/pg/pg.hpp"
#include "server/accounts/memory_flows.hpp"
#include "server/accounts/pg_flows.hpp"
#include "server/store/pg/pg_events.hpp"

namespace lf::test {

std::string backendName(const ::testing::TestParamInfo<BackendKind>& info) {
  return info.param == BackendKind::SQLite ? "SQLite" : "PostgreSQL";
}

Backend::Backend(BackendKind kind) : kind_(kind) {
  if (kind_ != BackendKind::PostgreSQL) {
    return;
  }
  auto cluster = PgCluster::shared();
  if (!cluster) {
    throw std::runtime_error(cluster.error().message());
  }
  auto db = (*cluster)->freshDatabase();
  if (!db) {
    throw std::runtime_error(db.error().message());
  }
  url_ = *db;
}

Options Backend::options(Options base) const {
  if (kind_ == BackendKind::PostgreSQL) {
    base.DatabaseURL = url_;
  }
  return base;
}

std::unique_ptr<FlowState> Backend::flowState() const {
  if (kind_ == BackendKind::SQLite) {
    return std::make_unique<MemoryFlows>();
  }
  auto flows = openPgFlows(url_);
  if (!flows) {
    throw std::runtime_error(flows.error().message());
  }
  return std::move(*flows);
}

namespace {

// Opens a new connection per call, so session settings or an open transaction do not carry over
// from one helper call to the next.
pg::Conn connect(const std::string& url) {
  auto conn = pg::Conn::open(url);
  if (!conn) {
    throw std::runtime_error(conn.error().message());
  }
  return std::move(*conn);
}

}  // namespace

std::vector<std::string> Backend::column(const TestServer& ts, std::string_view sql) const {
  if (kind_ == BackendKind::SQLite) {
    sqlite::Conn conn = openEvents(ts.dir());
    return lf::test::column(conn, sql);
  }
  // The temporary connection is gone once this line ends; the loop below reads from the result
  // alone.
  auto rows = connect(url_).exec(sql);
  if (!rows) {
    throw std::runtime_error(rows.error().message());
  }
  std::vector<std::string> out;
  for (int r = 0; r < rows->size(); ++r) {
    out.push_back(rows->text(r, 0));
  }
  return out;
}

void Backend::exec(const TestServer& ts, std::string_view sqlite, std::string_view postgres) const {
  if (kind_ == BackendKind::SQLite) {
    sqlite::Conn conn = openEvents(ts.dir());
    lf::test::exec(conn, sqlite);
    return;
  }
  if (auto done = connect(url_).script(postgres); !done) {
    throw std::runtime_error(done.error().message());
  }
}

void Backend::execConfig(const TestServer& ts, std::string_view sqlite,
                         std::string_view postgres) const {
  if (kind_ == BackendKind::SQLite) {
    sqlite::Conn disk = openDisk(ts.dir());
    lf::test::exec(disk, sqlite);
    return;
  }
  // Configuration and event tables share the one PostgreSQL database, so exec reaches both; its
  // SQLite argument goes unused on this path.
  exec(ts, "", postgres);
}

// Calls must alternate between true and false, since creating a trigger that exists and dropping
// one that does not are both SQL errors. The SQLite trigger aborts every update of meta, while the
// PostgreSQL one fires only when the version value really changes.
void Backend::refuseVersionWrites(const TestServer& ts, bool refuse) const {
  if (kind_ == BackendKind::SQLite) {
    auto disk = openDisk(ts.dir());
    lf::test::exec(disk, refuse ? "CREATE TRIGGER refuse_version BEFORE UPDATE ON meta "
                                  "BEGIN SELECT RAISE(ABORT, 'refused'); END"
                                : "DROP TRIGGER refuse_version");
    return;
  }
  // The trigger depends on the function, so it is created after the function and dropped before
  // it.
  exec(ts, "",
       refuse ? "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                "$$BEGIN RAISE EXCEPTION 'refused'; END$$; "
                "CREATE TRIGGER refuse_version BEFORE UPDATE OF version ON config_head "
                "FOR EACH ROW WHEN (OLD.version IS DISTINCT FROM NEW.version) "
                "EXECUTE FUNCTION refuse()"
              : "DROP TRIGGER refuse_version ON config_head; DROP FUNCTION refuse()");
}

}  // namespace lf::test
