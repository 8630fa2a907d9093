#pragma once
// What a configuration store last wrote, and how a save finds what to write next, whatever the
// database: the row cache, the full and the touched comparison, the LastSeen rows, and the
// rows other writers committed applied to a state. The store that owns it writes the rows and
// calls `committed` once they are on disk. Not safe for concurrent use: the store's lock
// guards it.

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "lib/secretbox/secretbox.hpp"
#include "server/state/seen.hpp"
#include "server/state/touched.hpp"
#include "server/store/config_store.hpp"
#include "server/store/rowcache.hpp"

namespace lf {

struct state;

// One row a save writes.
struct RowChange {
  std::string_view kind;
  std::string id;
  size_t at = 0;       // place among the records of its kind
  std::any rec;        // the record as written, for the cache
  std::string stored;  // JSON with sealed fields sealed, for the row
};

using Removals = std::vector<std::pair<std::string, std::string>>;  // kind, id

// What one commit writes: rows, removals, and the version when it moved.
struct RowDiff {
  std::vector<RowChange> changes;
  Removals removals;
  std::optional<int64_t> version;

  bool empty() const { return changes.empty() && removals.empty() && !version; }
};

// Decodes one stored row into its record of the state and opens its sealed fields; false when
// the kind is none the state has.
Result<bool> loadRow(state& st, json::Decoder& decoder, const secretbox::Box& box,
                     std::string_view kind, const std::string& id, const std::string& data);

// Opens the sealed fields of every record; an error names the first that does not open.
Status unsealRecords(const secretbox::Box& box, state& st);

class ConfigRows {
 public:
  explicit ConfigRows(const secretbox::Box& box) : box_(box) {}

  // Makes every targeted comparison check its marks against a full one.
  void checkMarks(bool on) { checkMarks_ = on; }
  // Remembers a freshly loaded state as written.
  void loaded(const state& st);
  bool hasVersion() const { return version_.has_value(); }

  // Every record against its row.
  RowDiff full(const state& st);
  // The marked records alone, or a full comparison when a marked record went without its
  // removal mark. With the check of the marks on, refuses a diff that differs from the full
  // one, naming the row.
  Result<RowDiff> touched(const state& st, const TouchedRows& touched);
  // The rows of the marked agents with the marked LastSeen, where it is newer.
  RowDiff seen(const SeenBatch& batch);
  // The marks of each kind in the order of their rows' places.
  void orderByPlace(SeenBatch& batch);
  // After the diff is on disk: the cache holds what it wrote.
  void committed(RowDiff& diff);
  // The state back to exactly what was last written or loaded.
  void revert(state& st) const;
  // Puts rows another writer committed into the state and the cache, in their order: a row new
  // to a list goes last, as it does at a load. The in-memory LastSeen of an agent stays when it
  // is newer. Rows of kinds the state does not have are left out.
  Status apply(state& st, const ConfigChanges& changes);

 private:
  Status sameAsFull(const state& st, const RowDiff& diff);
  Removals unmarkedRows(size_t present) const;

  const secretbox::Box& box_;
  bool checkMarks_ = false;
  RowCache cache_;
  // The version last written or read; none before the first load or persist.
  std::optional<int64_t> version_;
  uint64_t pass_ = 0;
};

}  // namespace lf
