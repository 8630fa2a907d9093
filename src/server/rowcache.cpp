#include "server/rowcache.hpp"

#include <algorithm>
#include <vector>

#include "server/entities.hpp"
#include "server/state.hpp"

namespace lf {

namespace {

// Builds each part of the state from the cached rows of its kind.
struct Restorer {
  state& st;
  const std::unordered_map<std::string, RowCache::Rows>& kinds;

  const RowCache::Rows* rowsOf(std::string_view kind) const {
    auto it = kinds.find(std::string(kind));
    return it == kinds.end() ? nullptr : &it->second;
  }

  template <class T>
  void single(std::string_view kind, T state::*member) {
    // A kind without rows leaves the default value, so nothing of the old state survives.
    st.*member = T{};
    if (const RowCache::Rows* rows = rowsOf(kind)) {
      for (const auto& [id, row] : *rows) {
        st.*member = std::any_cast<const T&>(row.rec);
      }
    }
  }

  template <class T, class IdOf>
  void list(std::string_view kind, std::vector<T> state::*member, IdOf&&) {
    std::vector<const RowCache::Row*> ordered;
    if (const RowCache::Rows* rows = rowsOf(kind)) {
      for (const auto& [id, row] : *rows) {
        ordered.push_back(&row);
      }
    }
    // Hash map iteration has no dependable order, so seq decides: rows numbered 5, 2 and 9 come
    // back as 2, 5, 9.
    std::sort(ordered.begin(), ordered.end(),
              [](const RowCache::Row* a, const RowCache::Row* b) { return a->seq < b->seq; });
    std::vector<T>& list = st.*member;
    list.clear();
    list.reserve(ordered.size());
    for (const RowCache::Row* row : ordered) {
      list.push_back(std::any_cast<const T&>(row->rec));
    }
  }

  template <class T>
  void table(std::string_view kind, std::map<std::string, T> state::*member) {
    std::map<std::string, T>& table = st.*member;
    table.clear();
    if (const RowCache::Rows* rows = rowsOf(kind)) {
      for (const auto& [id, row] : *rows) {
        table.emplace(id, std::any_cast<const T&>(row.rec));
      }
    }
  }
};

}  // namespace

RowCache::Rows& RowCache::rowsOf(std::string_view kind) {
  auto it = kinds_.find(std::string(kind));
  if (it == kinds_.end()) {
    it = kinds_.emplace(std::string(kind), Rows()).first;
  }
  return it->second;
}

size_t RowCache::size() const {
  size_t n = 0;
  for (const auto& [kind, rows] : kinds_) {
    n += rows.size();
  }
  return n;
}

void RowCache::put(std::string_view kind, const std::string& id, std::any rec, uint64_t mark) {
  Rows& rows = rowsOf(kind);
  auto it = rows.find(id);
  if (it == rows.end()) {
    rows.emplace(id, Row{std::move(rec), ++nextSeq_, mark});
    return;
  }
  it->second.rec = std::move(rec);
  it->second.mark = mark;
}

void RowCache::erase(const std::string& kind, const std::string& id) {
  auto it = kinds_.find(kind);
  if (it != kinds_.end()) {
    it->second.erase(id);
  }
}

void RowCache::restore(state& st) const { visitKinds(Restorer{st, kinds_}); }

}  // namespace lf
