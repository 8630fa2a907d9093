#pragma once
// Finds an agent by its token without walking every agent: a table from the keyed hash of each
// token to the agent's place in its list, then one constant-time comparison with the stored
// token. The table outlives changes of the configuration: a place is trusted only while its
// record still holds the token (tokens are drawn at random, so that record is the agent), and
// only when a token is not where the table says and the lists may have moved since it was
// built (the version or a length moved) is the table built again. A configuration change that
// leaves the agents where they were therefore costs the lookups nothing. Owned by the Server
// and used under its mu.

#include <cstdint>
#include <string_view>
#include <utility>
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
  // Times the table was built, for the tests.
  uint64_t builds() const { return builds_; }

 private:
  // Keyed hash of a token → places in the list, open addressing in one array so that a lookup
  // touches a single cache line in most cases (tokens are unique in practice; the first place
  // holding it wins, as a walk would find it).
  class Places {
   public:
    void assign(const std::vector<std::pair<uint64_t, size_t>>& entries);
    template <class Visit>
    void forEach(uint64_t hash, Visit visit) const;

   private:
    static constexpr size_t kEmpty = SIZE_MAX;
    struct Slot {
      uint64_t hash = 0;
      size_t place = kEmpty;
    };
    std::vector<Slot> slots_;  // a power of two, at most half full
  };

  template <class T>
  T* find(state& st, std::vector<T>& list, const Places& places, std::string_view token);
  bool mayHaveMoved(const state& st) const;
  void build(const state& st);

  Places edges_;
  Places sites_;
  int64_t version_ = -1;
  size_t edgeCount_ = 0;
  size_t siteCount_ = 0;
  uint64_t builds_ = 0;
};

}  // namespace lf
