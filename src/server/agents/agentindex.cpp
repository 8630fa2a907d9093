#include "server/agents/agentindex.hpp"

#include "base/crypto.hpp"
#include "base/keyedhash.hpp"
#include "server/state/state.hpp"

namespace lf {

namespace {

uint64_t tokenHash(std::string_view token) { return KeyedHash{}(token); }

// The first place under the token's hash whose record holds exactly this token; a place past
// the end of the list or holding another token is stale and skipped.
template <class T>
T* lookup(std::vector<T>& list, const std::unordered_multimap<uint64_t, size_t>& places,
          uint64_t hash, std::string_view token) {
  T* found = nullptr;
  auto [from, to] = places.equal_range(hash);
  for (auto it = from; it != to; ++it) {
    if (it->second >= list.size()) {
      continue;
    }
    T& rec = list[it->second];
    if (rec.Token.size() == token.size() && constantTimeEquals(rec.Token, token) &&
        (found == nullptr || &rec < found)) {
      found = &rec;
    }
  }
  return found;
}

}  // namespace

template <class T>
T* AgentIndex::find(state& st, std::vector<T>& list, const Places& places, std::string_view token) {
  if (token.empty()) {
    return nullptr;
  }
  uint64_t hash = tokenHash(token);
  if (T* found = lookup(list, places, hash, token); found != nullptr || !mayHaveMoved(st)) {
    return found;
  }
  build(st);
  return lookup(list, places, hash, token);
}

bool AgentIndex::mayHaveMoved(const state& st) const {
  return version_ != st.Version || edgeCount_ != st.Edges.size() || siteCount_ != st.Sites.size();
}

void AgentIndex::build(const state& st) {
  edges_.clear();
  sites_.clear();
  for (size_t i = 0; i < st.Edges.size(); ++i) {
    if (!st.Edges[i].Token.empty()) {
      edges_.emplace(tokenHash(st.Edges[i].Token), i);
    }
  }
  for (size_t i = 0; i < st.Sites.size(); ++i) {
    if (!st.Sites[i].Local && !st.Sites[i].Token.empty()) {
      sites_.emplace(tokenHash(st.Sites[i].Token), i);
    }
  }
  version_ = st.Version;
  edgeCount_ = st.Edges.size();
  siteCount_ = st.Sites.size();
  ++builds_;
}

model::Edge* AgentIndex::edge(state& st, std::string_view token) {
  return find(st, st.Edges, edges_, token);
}

model::Site* AgentIndex::site(state& st, std::string_view token) {
  model::Site* s = find(st, st.Sites, sites_, token);
  return s != nullptr && !s->Local ? s : nullptr;
}

}  // namespace lf
