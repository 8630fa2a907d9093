#include "server/store/config_rows.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include "base/format.hpp"
#include "base/json/same.hpp"
#include "base/log.hpp"
#include "server/state/entities.hpp"
#include "server/state/state.hpp"
#include "server/store/sealing.hpp"

namespace lf {

namespace {

// Decodes one stored row into a record and opens its sealed fields.
template <class T>
Status readRow(json::Decoder& decoder, const secretbox::Box& box, std::string_view kind,
               const std::string& id, const std::string& data, T& rec) {
  if (auto st = decoder.decode(data, rec); !st) {
    return fail(errorf("read %s %s: %w", kind, id, st.error()));
  }
  if (auto st = unseal(box, rec); !st) {
    return fail(errorf("%s %s: %w", kind, id, st.error()));
  }
  return {};
}

// Routes each stored row to its record type by kind.
struct RowLoader {
  state& st;
  json::Decoder& decoder;
  const secretbox::Box& box;
  std::string_view kind;
  const std::string& id;
  const std::string& data;
  bool known = false;
  Status result;

  template <class T>
  void single(std::string_view k, T state::*member) {
    if (k == kind) {
      known = true;
      result = readRow(decoder, box, kind, id, data, st.*member);
    }
  }
  template <class T, class IdOf>
  void list(std::string_view k, std::vector<T> state::*member, IdOf&&) {
    if (k == kind) {
      known = true;
      T rec;
      result = readRow(decoder, box, kind, id, data, rec);
      if (result) {
        (st.*member).push_back(std::move(rec));
      }
    }
  }
  template <class T>
  void table(std::string_view k, std::map<std::string, T> state::*member) {
    if (k == kind) {
      known = true;
      T rec;
      result = readRow(decoder, box, kind, id, data, rec);
      if (result) {
        (st.*member)[id] = std::move(rec);
      }
    }
  }
};

// Compares records with their rows as last written and keeps the ones to write. The plain
// JSON texts decide, as always; equal texts from unequal values are no change, and keeping
// the newer value spares this encoding next time.
class Differ {
 public:
  explicit Differ(const secretbox::Box& box) : box_(box) {}

  template <class T>
  void compare(std::string_view kind, const std::string& id, size_t at, const T& rec,
               RowCache::Row* row) {
    if (row != nullptr) {
      const T* last = std::any_cast<T>(&row->rec);
      if (last != nullptr) {
        if (json::sameEncoding(*last, rec) || onlySeenMoved(*last, rec)) {
          return;
        }
        plain_.clear();
        before_.clear();
        json::encodeTo(plain_, rec);
        json::encodeTo(before_, *last);
        if (plain_ == before_) {
          row->rec = rec;
          return;
        }
      }
    }
    changes_.push_back(RowChange{kind, id, at, std::any(rec), json::encode(sealed(box_, rec))});
  }

  std::vector<RowChange>& changes() { return changes_; }

 private:
  // A LastSeen alone is the seen writer's to write (seen.hpp).
  template <class T>
  static bool onlySeenMoved(const T& last, const T& rec) {
    if constexpr (std::is_same_v<T, model::Edge> || std::is_same_v<T, model::Site>) {
      return json::sameEncodingBut(last, rec, &T::LastSeen);
    } else {
      return false;
    }
  }

  const secretbox::Box& box_;
  std::vector<RowChange> changes_;
  std::string plain_;
  std::string before_;
};

const std::string& settingsID() {
  static const std::string id(kSettingsRowID);
  return id;
}

// Every record of the state against its row; each row the state still has is marked with the
// pass, and each kind remembers the order in which the pass met its rows.
struct FullPass {
  const state& st;
  RowCache& cache;
  Differ& differ;
  uint64_t pass;
  size_t present = 0;  // cached rows met in this pass

  template <class T>
  void single(std::string_view kind, T state::*member) {
    Meeting m{*this, kind, cache.kindOf(kind), {}};
    m.meet(settingsID(), st.*member);
    m.done();
  }
  template <class T, class IdOf>
  void list(std::string_view kind, std::vector<T> state::*member, IdOf&& idOf) {
    Meeting m{*this, kind, cache.kindOf(kind), {}};
    m.order.reserve((st.*member).size());
    for (const T& rec : st.*member) {
      m.meet(idOf(rec), rec);
    }
    m.done();
  }
  template <class T>
  void table(std::string_view kind, std::map<std::string, T> state::*member) {
    Meeting m{*this, kind, cache.kindOf(kind), {}};
    m.order.reserve((st.*member).size());
    for (const auto& [id, rec] : st.*member) {
      m.meet(id, rec);
    }
    m.done();
  }

  // The records of one kind, met one after the other.
  struct Meeting {
    FullPass& pass;
    std::string_view kind;
    RowCache::Kind& rows;
    std::vector<RowCache::Entry*> order;

    template <class T>
    void meet(const std::string& id, const T& rec) {
      size_t at = order.size();
      RowCache::Entry* entry = rows.find(at, id);
      order.push_back(entry);
      RowCache::Row* row = nullptr;
      if (entry != nullptr) {
        row = &entry->second;
        row->at = at;
        if (row->mark != pass.pass) {
          row->mark = pass.pass;
          ++pass.present;
        }
      }
      pass.differ.compare(kind, id, at, rec, row);
    }
    void done() { rows.setOrder(std::move(order)); }
  };
};

// The place of the record with this id in the list, trying the hint first.
template <class T, class IdOf>
std::optional<size_t> placeIn(const std::vector<T>& list, size_t hint, const std::string& id,
                              IdOf& idOf) {
  if (hint < list.size() && idOf(list[hint]) == id) {
    return hint;
  }
  for (size_t i = 0; i < list.size(); ++i) {
    if (idOf(list[i]) == id) {
      return i;
    }
  }
  return std::nullopt;
}

// Only the marked records against their rows: the touched ones compared, the removed ones
// deleted, a record new to a list written at its place (mostly the last). A touched record
// gone from the state without its removal marked needs a full pass: `whole`.
struct TouchedPass {
  const state& st;
  RowCache& cache;
  Differ& differ;
  const TouchedRows& touched;
  Removals removals;
  bool whole = false;

  static RowCache::Row* rowOf(RowCache::Rows& rows, const std::string& id) {
    auto it = rows.find(id);
    return it == rows.end() ? nullptr : &it->second;
  }

  // A marked record the state no longer holds.
  void gone(std::string_view kind, const std::string& id, const RowCache::Row* row) {
    if (row == nullptr) {
      return;  // added and removed again before any save: nothing to write
    }
    if (touched.isRemoved(kind, id)) {
      removals.emplace_back(kind, id);
    } else {
      whole = true;
    }
  }

  template <class T>
  void single(std::string_view kind, T state::*member) {
    RowCache::Rows& rows = cache.kindOf(kind).rows;
    touched.forEachOf(kind, [&](const std::string& id) {
      if (id != kSettingsRowID) {
        whole = true;
        return;
      }
      differ.compare(kind, id, 0, st.*member, rowOf(rows, id));
    });
  }
  template <class T, class IdOf>
  void list(std::string_view kind, std::vector<T> state::*member, IdOf&& idOf) {
    const std::vector<T>& list = st.*member;
    RowCache::Rows& rows = cache.kindOf(kind).rows;
    touched.forEachOf(kind, [&](const std::string& id) {
      RowCache::Row* row = rowOf(rows, id);
      std::optional<size_t> at;
      if (!list.empty()) {
        at = placeIn(list, row == nullptr ? list.size() - 1 : row->at, id, idOf);
      }
      if (!at) {
        gone(kind, id, row);
        return;
      }
      if (row != nullptr) {
        row->at = *at;
      }
      differ.compare(kind, id, *at, list[*at], row);
    });
    removedOnly(kind, rows);
  }
  template <class T>
  void table(std::string_view kind, std::map<std::string, T> state::*member) {
    const std::map<std::string, T>& table = st.*member;
    RowCache::Rows& rows = cache.kindOf(kind).rows;
    touched.forEachOf(kind, [&](const std::string& id) {
      RowCache::Row* row = rowOf(rows, id);
      auto it = table.find(id);
      if (it == table.end()) {
        gone(kind, id, row);
        return;
      }
      differ.compare(kind, id, row == nullptr ? 0 : row->at, it->second, row);
    });
    removedOnly(kind, rows);
  }

  // The removals of the kind that were not touched as well (those the touched walk met).
  void removedOnly(std::string_view kind, RowCache::Rows& rows) {
    const auto& marks = touched.removals();
    for (auto it = marks.lower_bound({kind, std::string()}); it != marks.end() && it->first == kind;
         ++it) {
      if (!touched.isTouched(kind, it->second) && rows.contains(it->second)) {
        removals.emplace_back(kind, it->second);
      }
    }
  }
};

// The rows of the marked agents of one kind with the marked LastSeen, where it is newer.
template <class T>
void seenChanges(RowCache& cache, const secretbox::Box& box,
                 const std::vector<std::pair<std::string, Time>>& marks,
                 std::vector<RowChange>& out) {
  constexpr std::string_view kind = placeOf<T>().kind;
  RowCache::Rows& rows = cache.kindOf(kind).rows;
  for (const auto& [id, seen] : marks) {
    auto it = rows.find(id);
    const T* last = it == rows.end() ? nullptr : std::any_cast<T>(&it->second.rec);
    if (last == nullptr || last->LastSeen >= seen) {
      continue;
    }
    T rec = *last;
    rec.LastSeen = seen;
    std::string stored = json::encode(sealed(box, rec));
    out.push_back(RowChange{kind, id, it->second.at, std::any(std::move(rec)), std::move(stored)});
  }
}

}  // namespace

namespace {

using RowKeys = std::set<std::pair<std::string, std::string>>;

RowKeys keysOf(const RowDiff& diff) {
  RowKeys keys;
  for (const RowChange& c : diff.changes) {
    keys.emplace(std::string(c.kind), c.id);
  }
  for (const auto& r : diff.removals) {
    keys.insert(r);
  }
  return keys;
}

// The agent's newer LastSeen in memory outlives a row written elsewhere (seen.hpp).
template <class T>
void keepNewerSeen(const T& mine, T& theirs) {
  if constexpr (std::is_same_v<T, model::Edge> || std::is_same_v<T, model::Site>) {
    theirs.LastSeen = std::max(theirs.LastSeen, mine.LastSeen);
  }
}

// Puts one row written elsewhere, or its removal, into the state and the cache.
struct RowApplier {
  state& st;
  RowCache& cache;
  uint64_t pass;
  json::Decoder& decoder;
  const secretbox::Box& box;
  const ConfigChange& change;
  Status result;

  template <class T>
  bool decoded(std::string_view kind, T& rec) {
    result = readRow(decoder, box, kind, change.id, change.data, rec);
    return result.has_value();
  }

  template <class T>
  void single(std::string_view kind, T state::*member) {
    if (kind != change.kind || change.removed) {
      return;
    }
    T rec;
    if (decoded(kind, rec)) {
      cache.put(kind, change.id, std::any(rec), pass, 0);
      st.*member = std::move(rec);
    }
  }
  template <class T, class IdOf>
  void list(std::string_view kind, std::vector<T> state::*member, IdOf&& idOf) {
    if (kind != change.kind) {
      return;
    }
    std::vector<T>& list = st.*member;
    auto it =
        std::find_if(list.begin(), list.end(), [&](const T& r) { return idOf(r) == change.id; });
    if (change.removed) {
      cache.erase(change.kind, change.id);
      if (it != list.end()) {
        list.erase(it);
      }
      return;
    }
    T rec;
    if (!decoded(kind, rec)) {
      return;
    }
    size_t at = static_cast<size_t>(it - list.begin());
    cache.put(kind, change.id, std::any(rec), pass, at);
    if (it == list.end()) {
      list.push_back(std::move(rec));
    } else {
      keepNewerSeen(*it, rec);
      *it = std::move(rec);
    }
  }
  template <class T>
  void table(std::string_view kind, std::map<std::string, T> state::*member) {
    if (kind != change.kind) {
      return;
    }
    if (change.removed) {
      cache.erase(change.kind, change.id);
      (st.*member).erase(change.id);
      return;
    }
    T rec;
    if (decoded(kind, rec)) {
      cache.put(kind, change.id, std::any(rec), pass, 0);
      (st.*member)[change.id] = std::move(rec);
    }
  }
};

}  // namespace

Result<bool> loadRow(state& st, json::Decoder& decoder, const secretbox::Box& box,
                     std::string_view kind, const std::string& id, const std::string& data) {
  RowLoader loader{st, decoder, box, kind, id, data, false, {}};
  visitKinds(loader);
  if (!loader.result) {
    return fail(loader.result.error());
  }
  return loader.known;
}

Status unsealRecords(const secretbox::Box& box, state& st) {
  Status result;
  forEachRecord(st, [&](std::string_view kind, const std::string& id, auto& rec) {
    if (!result) {
      return;
    }
    if (auto opened = unseal(box, rec); !opened) {
      result = fail(errorf("%s %s: %w", kind, id, opened.error()));
    }
  });
  return result;
}

void ConfigRows::loaded(const state& st) {
  cache_.clear();
  std::string_view lastKind;
  size_t at = 0;
  forEachRecord(st, [&](std::string_view kind, const std::string& id, const auto& rec) {
    at = kind == lastKind ? at + 1 : 0;
    lastKind = kind;
    cache_.put(kind, id, std::any(rec), pass_, at);
  });
  version_ = st.Version;
}

RowDiff ConfigRows::full(const state& st) {
  Differ differ(box_);
  FullPass pass{st, cache_, differ, ++pass_};
  visitKinds(pass);
  RowDiff diff{std::move(differ.changes()), unmarkedRows(pass.present), std::nullopt};
  if (version_ != st.Version) {
    diff.version = st.Version;
  }
  return diff;
}

Result<RowDiff> ConfigRows::touched(const state& st, const TouchedRows& touched) {
  Differ differ(box_);
  TouchedPass pass{st, cache_, differ, touched, {}};
  visitKinds(pass);
  if (pass.whole) {
    return full(st);
  }
  // New rows of a list go in in the list's order, which is the order a load reads them back
  // in; the marks of one place (rows of a table) keep their id order.
  std::sort(differ.changes().begin(), differ.changes().end(),
            [](const RowChange& a, const RowChange& b) {
              return std::tie(a.kind, a.at, a.id) < std::tie(b.kind, b.at, b.id);
            });
  RowDiff diff{std::move(differ.changes()), std::move(pass.removals), std::nullopt};
  if (version_ != st.Version) {
    diff.version = st.Version;
  }
  if (checkMarks_) {
    if (auto same = sameAsFull(st, diff); !same) {
      return fail(same.error());
    }
  }
  return diff;
}

Status ConfigRows::sameAsFull(const state& st, const RowDiff& diff) {
  RowKeys marked = keysOf(diff);
  RowKeys all = keysOf(full(st));
  for (const auto& key : all) {
    if (!marked.contains(key)) {
      logf("save: %s %s changed without its mark", key.first, key.second);
      return fail(
          errorf("%s %s changed without its mark for the targeted save", key.first, key.second));
    }
  }
  for (const auto& key : marked) {
    if (!all.contains(key)) {
      return fail(errorf("%s %s is marked as changed but a full comparison finds no change",
                         key.first, key.second));
    }
  }
  return {};
}

Removals ConfigRows::unmarkedRows(size_t present) const {
  Removals removals;
  if (present < cache_.size()) {
    for (const auto& [kind, rows] : cache_.kinds()) {
      for (const auto& [id, row] : rows.rows) {
        if (row.mark != pass_) {
          removals.emplace_back(kind, id);
        }
      }
    }
  }
  return removals;
}

RowDiff ConfigRows::seen(const SeenBatch& batch) {
  RowDiff diff;
  if (!version_) {
    return diff;  // nothing loaded or written yet
  }
  diff.changes.reserve(batch.size());
  seenChanges<model::Edge>(cache_, box_, batch.edges, diff.changes);
  seenChanges<model::Site>(cache_, box_, batch.sites, diff.changes);
  return diff;
}

void ConfigRows::orderByPlace(SeenBatch& batch) {
  auto order = [&](std::string_view kind, std::vector<std::pair<std::string, Time>>& marks) {
    const RowCache::Rows& rows = cache_.kindOf(kind).rows;
    std::vector<std::pair<size_t, size_t>> places;  // place of the row, index of the mark
    places.reserve(marks.size());
    for (size_t i = 0; i < marks.size(); ++i) {
      auto it = rows.find(marks[i].first);
      places.emplace_back(it == rows.end() ? SIZE_MAX : it->second.at, i);
    }
    std::sort(places.begin(), places.end());
    std::vector<std::pair<std::string, Time>> sorted;
    sorted.reserve(marks.size());
    for (const auto& [at, i] : places) {
      sorted.push_back(std::move(marks[i]));
    }
    marks = std::move(sorted);
  };
  order(placeOf<model::Edge>().kind, batch.edges);
  order(placeOf<model::Site>().kind, batch.sites);
}

void ConfigRows::committed(RowDiff& diff) {
  for (RowChange& c : diff.changes) {
    cache_.put(c.kind, c.id, std::move(c.rec), pass_, c.at);
  }
  for (const auto& [kind, id] : diff.removals) {
    cache_.erase(kind, id);
  }
  if (diff.version) {
    version_ = diff.version;
  }
}

void ConfigRows::revert(state& st) const {
  cache_.restore(st);
  st.Version = version_.value_or(0);
}

Status ConfigRows::apply(state& st, const ConfigChanges& changes) {
  json::Decoder decoder;
  for (const ConfigChange& change : changes.changes) {
    RowApplier applier{st, cache_, pass_, decoder, box_, change, {}};
    visitKinds(applier);
    if (!applier.result) {
      return applier.result;
    }
  }
  st.Version = changes.version;
  version_ = changes.version;
  return {};
}

}  // namespace lf
