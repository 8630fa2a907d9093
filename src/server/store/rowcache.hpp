#pragma once
// What the store last wrote or loaded, one entry per entity row: the record as a value (its
// plain JSON, sealed fields open, is its encoding), the order in which the rows were first
// stored, and the last save pass that saw it; besides, where its record was last met, so that a
// save finds a row without a table lookup when the state kept its order. From it a state is
// put back exactly as last written. Not safe for concurrent use: the store's lock guards it.

#include <any>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lf {

struct state;

class RowCache {
 public:
  struct Row {
    std::any rec;
    uint64_t seq = 0;   // first stored: lists are rebuilt in this order
    uint64_t mark = 0;  // save pass that last saw this row in the state
    size_t at = 0;      // place among the records of its kind when a pass last met it; a hint
  };
  using Rows = std::unordered_map<std::string, Row>;  // id → row
  using Entry = Rows::value_type;

  // The rows of one kind, and the same rows in the order the last full pass met their records.
  // A pass mostly meets the records as the last one did, so the row at the same place is
  // tried before the table.
  class Kind {
   public:
    Rows rows;

    // The row of the record with this id, met at place `at` of a pass; nullptr when none.
    Entry* find(size_t at, const std::string& id);
    // The rows met by a pass, place by place (nullptr for records without a row yet).
    void setOrder(std::vector<Entry*> order) { order_ = std::move(order); }
    void forgetOrder() { order_.clear(); }

   private:
    std::vector<Entry*> order_;
  };

  // The rows of one kind, created empty when missing.
  Kind& kindOf(std::string_view kind);
  const std::unordered_map<std::string, Kind>& kinds() const { return kinds_; }
  size_t size() const;

  // Stores the row's record as last written, met at place `at`; a row new to the cache comes
  // after all others.
  void put(std::string_view kind, const std::string& id, std::any rec, uint64_t mark, size_t at);
  void erase(const std::string& kind, const std::string& id);
  void clear() { kinds_.clear(); }

  // Replaces every record and list of the state by the cached ones, each list in the order
  // its rows were first stored. The version is not the cache's to set.
  void restore(state& st) const;

 private:
  std::unordered_map<std::string, Kind> kinds_;
  uint64_t nextSeq_ = 0;
};

}  // namespace lf
