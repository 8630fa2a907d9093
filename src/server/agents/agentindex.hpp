#pragma once
// Finds an agent by its token without walking every agent: a table from the keyed hash of each
// token to the agent's place in its list, then one constant-time comparison with the stored
// token. The table is rebuilt when the configuration version or the number of agents moved
// since it was built (every creation and deletion of an agent bumps the version), so a stale
// place is never trusted. Owned by the Server and used under its mu.

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/model/network.hpp"

namespace lf {

struct state;

class AgentIndex {
 public:
  // The edge with this token, or nullptr; an empty token matches nothing.
  model::Edge* edge(state& st, std::string_view token);
  // The non-local site with this token, or nullptr.
  model::Site* site(state& st, std::string_view token);

 private:
  void refresh(const state& st);

  // Keyed hash of a token → places in the list, in list order (tokens are unique in practice;
  // the first equal one wins, as a walk would find it).
  std::unordered_multimap<uint64_t, size_t> edges_;
  std::unordered_multimap<uint64_t, size_t> sites_;
  int64_t version_ = -1;
  size_t edgeCount_ = 0;
  size_t siteCount_ = 0;
};

}  // namespace lf
