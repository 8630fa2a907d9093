#pragma once
// The records changed in memory since the last save, as the kinds and ids of their rows: what
// a targeted save (DB::persistTouched) compares and writes instead of walking the whole state.
// A changed or inserted record is marked by `add`, a removed one by `removed`. Every change
// that is not saved by a full save at once marks its records here; a full save writes
// everything and clears the marks. Not safe for concurrent use: the server's mu guards it.

#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "server/state/entities.hpp"

namespace lf {

// Where the state keeps records of type T: the kind of their rows and whether that kind is a
// list (rows by the record's ID) or a table (rows by key). Each record type has one place.
template <class T>
struct PlaceOf {
  std::string_view kind;
  int places = 0;
  bool inList = false;

  template <class M>
  constexpr void single(std::string_view k, M state::*) {
    if constexpr (std::is_same_v<M, T>) {
      kind = k;
      ++places;
    }
  }
  template <class M, class IdOf>
  constexpr void list(std::string_view k, std::vector<M> state::*, IdOf&&) {
    if constexpr (std::is_same_v<M, T>) {
      kind = k;
      ++places;
      inList = true;
    }
  }
  template <class M>
  constexpr void table(std::string_view k, std::map<std::string, M> state::*) {
    if constexpr (std::is_same_v<M, T>) {
      kind = k;
      ++places;
    }
  }
};

template <class T>
constexpr PlaceOf<T> placeOf() {
  PlaceOf<T> place;
  visitKinds(place);
  return place;
}

class TouchedRows {
 public:
  // A record of one of the state's lists, by its ID.
  template <class T>
  void add(const T& rec) {
    constexpr PlaceOf<T> place = placeOf<T>();
    static_assert(place.places == 1 && place.inList, "not a record of a state list");
    rows_.emplace(place.kind, rowIDOf(rec));
  }
  // The settings row.
  void addSettings() { rows_.emplace(placeOf<Settings>().kind, kSettingsRowID); }
  // A record of one of the state's tables, by its key.
  template <class T>
  void addEntry(const std::string& key) {
    constexpr PlaceOf<T> place = placeOf<T>();
    static_assert(place.places == 1 && !place.inList, "not a record of a state table");
    rows_.emplace(place.kind, key);
  }

  // A record gone from one of the state's lists.
  template <class T>
  void removed(const T& rec) {
    removed<T>(rowIDOf(rec));
  }
  // A record gone from one of the state's lists or tables, by its ID or key.
  template <class T>
  void removed(const std::string& id) {
    constexpr PlaceOf<T> place = placeOf<T>();
    static_assert(place.places == 1, "not a record of the state");
    removals_.emplace(place.kind, id);
  }

  // Calls fn(id) for every touched row of the kind, in id order.
  template <class F>
  void forEachOf(std::string_view kind, F&& fn) const {
    for (auto it = rows_.lower_bound({kind, std::string()}); it != rows_.end() && it->first == kind;
         ++it) {
      fn(it->second);
    }
  }
  bool isRemoved(std::string_view kind, const std::string& id) const {
    return removals_.contains({kind, id});
  }
  bool isTouched(std::string_view kind, const std::string& id) const {
    return rows_.contains({kind, id});
  }
  // Every removed row, in kind and id order.
  const std::set<std::pair<std::string_view, std::string>>& removals() const { return removals_; }
  bool empty() const { return rows_.empty() && removals_.empty(); }
  size_t size() const { return rows_.size() + removals_.size(); }
  void clear() {
    rows_.clear();
    removals_.clear();
  }

 private:
  template <class T>
  static std::string rowIDOf(const T& rec) {
    if constexpr (std::is_same_v<T, Member>) {
      return memberRowID(rec);
    } else {
      return rec.ID;
    }
  }

  // Kinds are the literals of visitKinds, so the views stay valid.
  std::set<std::pair<std::string_view, std::string>> rows_;
  std::set<std::pair<std::string_view, std::string>> removals_;
};

}  // namespace lf
