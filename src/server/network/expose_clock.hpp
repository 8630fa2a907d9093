#pragma once
// When each temporary exposure ends, by mapping id; in memory only, under the server's mu
// (Server::exposures).

#include <map>
#include <string>

#include "base/time.hpp"
#include "server/core/runtime_table.hpp"

namespace lf {

struct ExposeClock final : RuntimeTable {
  std::map<std::string, Time> ends;

  void mappingGone(const std::string& id) override { ends.erase(id); }
};

}  // namespace lf
