#pragma once
// What the store last wrote or loaded, one entry per entity row: the record as a value (its
// plain JSON, sealed fields open, is its encoding), the order in which the rows were first
// stored, and the last save pass that saw it. From it a state is put back exactly as last
// written. Not safe for concurrent use: the store's lock guards it.

#include <any>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lf {

struct state;

class RowCache {
 public:
  struct Row {
    std::any rec;
    uint64_t seq = 0;   // first stored: lists are rebuilt in this order
    uint64_t mark = 0;  // save pass that last saw this row in the state
  };
  using Rows = std::unordered_map<std::string, Row>;  // id → row

  // The rows of one kind, created empty when missing.
  Rows& rowsOf(std::string_view kind);
  const std::unordered_map<std::string, Rows>& kinds() const { return kinds_; }
  size_t size() const;

  // Stores the row's record as last written; a row new to the cache comes after all others.
  void put(std::string_view kind, const std::string& id, std::any rec, uint64_t mark);
  void erase(const std::string& kind, const std::string& id);
  void clear() { kinds_.clear(); }

  // Replaces every record and list of the state by the cached ones, each list in the order
  // its rows were first stored. The version is not the cache's to set.
  void restore(state& st) const;

 private:
  std::unordered_map<std::string, Rows> kinds_;
  uint64_t nextSeq_ = 0;
};

}  // namespace lf
