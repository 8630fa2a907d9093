#pragma once
// Whether this process runs the background work that must run once across replicas: alert
// evaluation, monitor synchronisation, the exposure sweep, the housekeeping purges and the
// periodic update check. One process on SQLite always does; replicas on one PostgreSQL database
// take turns (core/pg_leader.hpp). Safe to ask from any thread.

namespace lf {

class Leadership {
 public:
  virtual ~Leadership() = default;
  // True while this process should run that work; the loops ask at every tick.
  virtual bool leading() const = 0;
};

}  // namespace lf
