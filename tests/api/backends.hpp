#pragma once
// The backends a test server can keep its store and sign-in flow state on, for suites that run
// each test on every one of them: the data directory's SQLite files and memory, or a fresh
// database of the tests' PostgreSQL cluster. Also the tests' own view of the tables there.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "api/harness.hpp"
#include "server/accounts/flow_state.hpp"

namespace lf::test {

enum class BackendKind { SQLite, PostgreSQL };

inline const auto kBackends = ::testing::Values(BackendKind::SQLite, BackendKind::PostgreSQL);
std::string backendName(const ::testing::TestParamInfo<BackendKind>& info);

class Backend {
 public:
  // PostgreSQL takes a fresh database; a cluster that cannot start fails the test.
  explicit Backend(BackendKind kind);

  BackendKind kind() const { return kind_; }
  // The database's address; empty on SQLite.
  const std::string& url() const { return url_; }
  // The options with the store and the flow state on this backend.
  Options options(Options base = TestServer::testOptions()) const;
  // A flow state of its own on this backend; on PostgreSQL every one made shares the
  // database, as replicas do.
  std::unique_ptr<FlowState> flowState() const;

  // The first column of every row of the query on the server's event tables, as text.
  std::vector<std::string> column(const TestServer& ts, std::string_view sql) const;
  // Runs statements separated by semicolons on them: `sqlite` or `postgres`, by the backend.
  void exec(const TestServer& ts, std::string_view sqlite, std::string_view postgres) const;
  void exec(const TestServer& ts, std::string_view both) const { exec(ts, both, both); }
  // The same on the configuration's tables.
  void execConfig(const TestServer& ts, std::string_view sqlite, std::string_view postgres) const;
  // Makes every write of the server's configuration version fail with "refused", or lets them
  // through again.
  void refuseVersionWrites(const TestServer& ts, bool refuse) const;

 private:
  BackendKind kind_;
  std::string url_;
};

// A base that holds the backend, for fixtures whose other bases need its options.
struct OnBackend {
  Backend backend;
};

}  // namespace lf::test
