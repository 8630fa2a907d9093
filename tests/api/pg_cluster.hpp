#pragma once
// A real PostgreSQL server for the tests: a cluster made by initdb in a temporary directory,
// listening on a free loopback port and on a socket in that directory, stopped and removed at
// the end. PostgreSQL refuses to run as root, so under root the cluster belongs to the system
// user "postgres" that Debian's package creates. One cluster per test process; every test takes
// a fresh database of it.

#include <sys/types.h>

#include <string>

#include "base/error.hpp"

namespace lf::test {

class PgCluster {
 public:
  // The process's cluster, started on first use; fails when PostgreSQL cannot be started (the
  // message says why, with the end of its log).
  static Result<PgCluster*> shared();

  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // A new, empty database and the address that reaches it ("postgres://…").
  Result<std::string> freshDatabase();
  // The same on the process's cluster, started on first use.
  static Result<std::string> newDatabase();
  // The address of the cluster's maintenance database.
  std::string url(const std::string& database = "postgres") const;
  uint16_t port() const { return port_; }

 private:
  PgCluster() = default;
  Status start();

  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  int databases_ = 0;
};

}  // namespace lf::test
