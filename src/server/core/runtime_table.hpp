#pragma once
// An in-memory table a feature keeps about stored records (what agents reported about a mapping,
// when an exposure ends). The cascade tells every registered table which records went, so
// that the core needs to know no feature's tables. Called with the server's mu held.

#include <string>

namespace lf {

class RuntimeTable {
 public:
  virtual ~RuntimeTable() = default;
  virtual void mappingGone(const std::string& /*id*/) {}
  virtual void siteGone(const std::string& /*id*/) {}
  virtual void relayGone(const std::string& /*id*/) {}
  virtual void edgeGone(const std::string& /*id*/) {}
};

}  // namespace lf
