#pragma once
// The configuration's backends, for the store-level tests that run on each: SQLite in the data
// directory, and PostgreSQL on a fresh database of the tests' cluster.

#include <gtest/gtest.h>

#include <string>

#include "api/harness.hpp"

namespace lf::test {

enum class Backend { SQLite, PostgreSQL };

inline const auto kBackends = ::testing::Values(Backend::SQLite, Backend::PostgreSQL);

// The options with the configuration on the backend.
Options onBackend(Backend backend, Options options = TestServer::testOptions());
std::string backendName(const ::testing::TestParamInfo<Backend>& info);

// Makes every write of the server's configuration version fail with "refused", or lets them
// through again.
void refuseVersionWrites(TestServer& ts, Backend backend, bool refuse);

}  // namespace lf::test
