#include "api/backends.hpp"

#include "api/dbfile.hpp"
#include "api/pg_cluster.hpp"
#include "base/pg/pg.hpp"

namespace lf::test {

Options onBackend(Backend backend, Options options) {
  if (backend == Backend::PostgreSQL) {
    auto cluster = PgCluster::shared();
    EXPECT_TRUE(cluster) << cluster.error().message();
    auto url = (*cluster)->freshDatabase();
    EXPECT_TRUE(url) << url.error().message();
    options.DatabaseURL = *url;
  }
  return options;
}

std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::SQLite ? "SQLite" : "PostgreSQL";
}

void refuseVersionWrites(TestServer& ts, Backend backend, bool refuse) {
  if (backend == Backend::SQLite) {
    auto disk = openDisk(ts.dir());
    exec(disk, refuse ? "CREATE TRIGGER refuse_version BEFORE UPDATE ON meta "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END"
                      : "DROP TRIGGER refuse_version");
    return;
  }
  auto conn = pg::Conn::open(ts.server().options().DatabaseURL);
  ASSERT_TRUE(conn) << conn.error().message();
  auto done =
      conn->script(refuse ? "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                            "$$BEGIN RAISE EXCEPTION 'refused'; END$$; "
                            "CREATE TRIGGER refuse_version BEFORE UPDATE OF version ON config_head "
                            "FOR EACH ROW WHEN (OLD.version IS DISTINCT FROM NEW.version) "
                            "EXECUTE FUNCTION refuse()"
                          : "DROP TRIGGER refuse_version ON config_head; DROP FUNCTION refuse()");
  ASSERT_TRUE(done) << done.error().message();
}

}  // namespace lf::test
