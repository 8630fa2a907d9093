#include "server/agents/agentindex.hpp"

#include "base/crypto.hpp"
#include "base/keyedhash.hpp"
#include "server/state/state.hpp"

namespace lf {

namespace {

uint64_t tokenHash(std::string_view token) { return KeyedHash{}(token); }

// The first place under the token's hash whose record holds exactly this token.
template <class T>
T* lookup(std::vector<T>& list, const std::unordered_multimap<uint64_t, size_t>& index,
          std::string_view token) {
  if (token.empty()) {
    return nullptr;
  }
  T* found = nullptr;
  auto [from, to] = index.equal_range(tokenHash(token));
  for (auto it = from; it != to; ++it) {
    T& rec = list[it->second];
    if (rec.Token.size() == token.size() && constantTimeEquals(rec.Token, token) &&
        (found == nullptr || &rec < found)) {
      found = &rec;
    }
  }
  return found;
}

}  // namespace

void AgentIndex::refresh(const state& st) {
  if (version_ == st.Version && edgeCount_ == st.Edges.size() && siteCount_ == st.Sites.size()) {
    return;
  }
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
}

model::Edge* AgentIndex::edge(state& st, std::string_view token) {
  refresh(st);
  return lookup(st.Edges, edges_, token);
}

model::Site* AgentIndex::site(state& st, std::string_view token) {
  refresh(st);
  model::Site* s = lookup(st.Sites, sites_, token);
  return s != nullptr && !s->Local ? s : nullptr;
}

}  // namespace lf
