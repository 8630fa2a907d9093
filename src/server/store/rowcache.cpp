/*
 * Keeps the store's cached rows and rebuilds a state from them. Records go in through put, which
 * numbers a new row once, and come out through restore, which hands a Restorer to visitKinds so
 * that the parts of the state are filled from the rows of their kind. A restore only reads the
 * cache, so the same rows can be put back again.
 */
#include "server/store/rowcache.hpp"

#include <algorithm>
#include <vector>

#include "server/state/entities.hpp"
#include "server/state/state.hpp"

namespace lf {

namespace {

// Builds each part of the state from the cached rows of its kind.
struct Restorer {
  state& st;
  const std::unordered_map<std::string, RowCache::Kind>& kinds;

  const RowCache::Rows* rowsOf(std::string_view kind) const {
    auto it = kinds.find(std::string(kind));
    return it == kinds.end() ? nullptr : &it->second.rows;
  }

  template <class T>
  void single(std::string_view kind, T state::*member) {
    // Reset first, so that a kind without a row leaves the default value and not what the state
    // held before.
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
    // The hash map keeps no order, so seq brings back that of first storing: rows met as 4, 1, 3
    // are listed as 1, 3, 4.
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

RowCache::Entry* RowCache::Kind::find(size_t at, const std::string& id) {
  // The id is compared too, so a stale place costs no more than the table lookup: after a pass
  // over a, b, c, with a now gone from the state, b is met at 0, differs from a and is found by
  // its id.
  if (at < order_.size() && order_[at] != nullptr && order_[at]->first == id) {
    return order_[at];
  }
  auto it = rows.find(id);
  return it == rows.end() ? nullptr : &*it;
}

RowCache::Kind& RowCache::kindOf(std::string_view kind) {
  auto it = kinds_.find(std::string(kind));
  if (it == kinds_.end()) {
    it = kinds_.emplace(std::string(kind), Kind()).first;
  }
  return it->second;
}

size_t RowCache::size() const {
  size_t n = 0;
  for (const auto& [name, kind] : kinds_) {
    n += kind.rows.size();
  }
  return n;
}

void RowCache::put(std::string_view kind, const std::string& id, std::any rec, uint64_t mark,
                   size_t at) {
  Rows& rows = kindOf(kind).rows;
  auto it = rows.find(id);
  if (it == rows.end()) {
    // The number is given once: after storing a, b and a again, a keeps 1 and b keeps 2, while a
    // row erased and stored anew goes to the end.
    rows.emplace(id, Row{std::move(rec), ++nextSeq_, mark, at});
    return;
  }
  it->second.rec = std::move(rec);
  it->second.mark = mark;
  it->second.at = at;
}

void RowCache::erase(const std::string& kind, const std::string& id) {
  auto it = kinds_.find(kind);
  if (it != kinds_.end()) {
    // The order may point at the row.
    it->second.forgetOrder();
    it->second.rows.erase(id);
  }
}

void RowCache::restore(state& st) const { visitKinds(Restorer{st, kinds_}); }

}  // namespace lf
