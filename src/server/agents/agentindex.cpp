#include "server/agents/agentindex.hpp"

#include "base/crypto.hpp"
#include "base/keyedhash.hpp"
#include "server/state/state.hpp"

namespace lf {

namespace {

uint64_t tokenHash(std::string_view token) { return KeyedHash{}(token); }

// The first place under the token's hash whose record holds exactly this token; a place past
// the end of the list or holding another token is stale and skipped.
template <class T, class Places>
T* lookup(std::vector<T>& list, const Places& places, uint64_t hash, std::string_view token) {
  T* found = nullptr;
  places.forEach(hash, [&](size_t place) {
    if (place >= list.size()) {
      return;
    }
    T& rec = list[place];
    if (rec.Token.size() == token.size() && constantTimeEquals(rec.Token, token) &&
        (found == nullptr || &rec < found)) {
      found = &rec;
    }
  });
  return found;
}

}  // namespace

void AgentIndex::Places::assign(const std::vector<std::pair<uint64_t, size_t>>& entries) {
  size_t size = 16;
  while (size < 2 * entries.size()) {
    size *= 2;
  }
  slots_.assign(size, Slot{});
  for (const auto& [hash, place] : entries) {
    size_t i = hash & (size - 1);
    while (slots_[i].place != kEmpty) {
      i = (i + 1) & (size - 1);
    }
    slots_[i] = {hash, place};
  }
}

template <class Visit>
void AgentIndex::Places::forEach(uint64_t hash, Visit visit) const {
  if (slots_.empty()) {
    return;
  }
  size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask; slots_[i].place != kEmpty; i = (i + 1) & mask) {
    if (slots_[i].hash == hash) {
      visit(slots_[i].place);
    }
  }
}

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
  std::vector<std::pair<uint64_t, size_t>> entries;
  entries.reserve(st.Edges.size());
  for (size_t i = 0; i < st.Edges.size(); ++i) {
    if (!st.Edges[i].Token.empty()) {
      entries.emplace_back(tokenHash(st.Edges[i].Token), i);
    }
  }
  edges_.assign(entries);
  entries.clear();
  entries.reserve(st.Sites.size());
  for (size_t i = 0; i < st.Sites.size(); ++i) {
    if (!st.Sites[i].Local && !st.Sites[i].Token.empty()) {
      entries.emplace_back(tokenHash(st.Sites[i].Token), i);
    }
  }
  sites_.assign(entries);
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
