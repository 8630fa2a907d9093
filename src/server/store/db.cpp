#include "server/store/db.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "base/format.hpp"
#include "base/json/same.hpp"
#include "base/log.hpp"
#include "server/state/entities.hpp"
#include "server/state/state.hpp"
#include "server/store/datadir.hpp"
#include "server/store/eventsfile.hpp"
#include "server/store/meta_rows.hpp"
#include "server/store/sealing.hpp"

namespace lf {

namespace {

// Every statement leaves an existing database unchanged. The event tables an older store kept
// here move to the events file (eventsfile.hpp).
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta (k TEXT PRIMARY KEY, v TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS entities (
  kind TEXT NOT NULL, id TEXT NOT NULL, data TEXT NOT NULL, rev INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (kind, id));
CREATE TABLE IF NOT EXISTS removals (
  kind TEXT NOT NULL, id TEXT NOT NULL, rev INTEGER NOT NULL, at INTEGER NOT NULL,
  PRIMARY KEY (kind, id));
CREATE INDEX IF NOT EXISTS removals_rev ON removals (rev);
)sql";

// A file written before rows carried their revision gets the column, every row at 0.
Status addRevisionColumn(sqlite::Conn& conn) {
  auto cols = conn.prepare("SELECT 1 FROM pragma_table_info('entities') WHERE name = 'rev'");
  if (!cols) {
    return fail(cols.error());
  }
  auto has = cols->step();
  if (!has) {
    return fail(has.error());
  }
  if (!*has) {
    if (auto added = conn.exec("ALTER TABLE entities ADD COLUMN rev INTEGER NOT NULL DEFAULT 0");
        !added) {
      return added;
    }
  }
  return conn.exec("CREATE INDEX IF NOT EXISTS entities_rev ON entities (rev)");
}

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

}  // namespace

struct RowChange {
  std::string_view kind;
  std::string id;
  size_t at = 0;       // place among the records of its kind
  std::any rec;        // the record as written, for the cache
  std::string stored;  // JSON with sealed fields sealed, for the row
};

namespace {

using Removals = std::vector<std::pair<std::string, std::string>>;  // kind, id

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

// One commit: the rows and removals with the new revision, the version when it moved.
Status writeChanges(sqlite::Conn& conn, const std::vector<RowChange>& changes,
                    const Removals& removals, std::optional<int64_t> newVersion, int64_t revision) {
  auto tx = sqlite::Tx::begin(conn);
  if (!tx) {
    return fail(tx.error());
  }
  if (!changes.empty()) {
    auto up = conn.cached(
        "INSERT INTO entities (kind, id, data, rev) VALUES (?, ?, ?, ?) "
        "ON CONFLICT (kind, id) DO UPDATE SET data = excluded.data, rev = excluded.rev");
    if (!up) {
      return fail(up.error());
    }
    for (const RowChange& c : changes) {
      if (auto st =
              (*up)->bindAll(c.kind, std::string_view(c.id), std::string_view(c.stored), revision);
          !st) {
        return st;
      }
      if (auto st = (*up)->run(); !st) {
        return st;
      }
    }
  }
  if (!removals.empty()) {
    auto del = conn.cached("DELETE FROM entities WHERE kind = ? AND id = ?");
    auto mark = conn.cached(
        "INSERT INTO removals (kind, id, rev, at) VALUES (?, ?, ?, ?) "
        "ON CONFLICT (kind, id) DO UPDATE SET rev = excluded.rev, at = excluded.at");
    if (!del || !mark) {
      return fail(!del ? del.error() : mark.error());
    }
    int64_t now = Time::now().unixMillis();
    for (const auto& [kind, id] : removals) {
      if (auto st = (*del)->bindAll(std::string_view(kind), std::string_view(id)); !st) {
        return st;
      }
      if (auto st = (*del)->run(); !st) {
        return st;
      }
      if (auto st = (*mark)->bindAll(std::string_view(kind), std::string_view(id), revision, now);
          !st) {
        return st;
      }
      if (auto st = (*mark)->run(); !st) {
        return st;
      }
    }
  }
  if (newVersion) {
    if (auto st = setMeta(conn, "version", *newVersion); !st) {
      return st;
    }
  }
  if (auto st = setMeta(conn, "revision", revision); !st) {
    return st;
  }
  return tx->commit();
}

// While the log is emptied the write gate is held, and a state save may be waiting for it: past
// its limit the cut waits briefly for readers, and when they keep the log it is tried again
// after a pause; past twice the limit it waits for them as long as it must, up to a second.
constexpr auto kCutWait = std::chrono::milliseconds(100);
constexpr auto kCutRetry = std::chrono::seconds(1);
constexpr auto kUrgentCutWait = std::chrono::seconds(1);

// The size of the file, 0 when it is missing.
int64_t logSize(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<int64_t>(size);
}

}  // namespace

namespace {

Result<std::unique_ptr<sqlite::Pool>> openFile(const std::string& path, std::string_view schema,
                                               std::chrono::milliseconds busy) {
  auto pool = sqlite::Pool::open(path, sqlite::Pool::kDefaultMaxOpen, busy);
  if (!pool) {
    return fail(pool.error());
  }
  auto conn = (*pool)->acquire();
  if (!conn) {
    return fail(conn.error());
  }
  if (auto st = (*conn)->exec(schema); !st) {
    return fail(errorf("prepare %s: %w", path, st.error()));
  }
  return pool;
}

}  // namespace

Result<std::unique_ptr<DB>> DB::openDB(const std::string& path, secretbox::Box box,
                                       std::chrono::milliseconds busy) {
  auto config = openFile(path, kSchema, busy);
  if (!config) {
    return fail(config.error());
  }
  int64_t revision = 0;
  {
    auto conn = (*config)->acquire();
    if (!conn) {
      return fail(conn.error());
    }
    if (auto added = addRevisionColumn(**conn); !added) {
      return fail(errorf("prepare %s: %w", path, added.error()));
    }
    auto stored = metaNumber(**conn, "revision");
    if (!stored) {
      return fail(stored.error());
    }
    revision = *stored;
  }
  std::string eventsPath = eventsFileOf(path);
  auto events = openFile(eventsPath, kEventsSchema, busy);
  if (!events) {
    return fail(events.error());
  }
  if (auto moved = moveOldEventRows(**events, path); !moved) {
    return fail(errorf("move the event rows to %s: %w", eventsPath, moved.error()));
  }
  return std::unique_ptr<DB>(new DB(std::move(*config), path, std::move(*events),
                                    std::move(eventsPath), std::move(box), revision));
}

Result<bool> DB::load(state& st) {
  MutexLock lock(mu_);
  auto conn = config_.pool->acquire();
  if (!conn) {
    return fail(conn.error());
  }
  auto rows = (*conn)->prepare("SELECT kind, id, data FROM entities");
  if (!rows) {
    return fail(rows.error());
  }
  bool found = false;
  json::Decoder decoder;
  for (;;) {
    auto more = rows->step();
    if (!more) {
      return fail(more.error());
    }
    if (!*more) {
      break;
    }
    found = true;
    std::string kind = rows->text(0), id = rows->text(1), data = rows->text(2);
    RowLoader loader{st, decoder, box_, kind, id, data, false, {}};
    visitKinds(loader);
    if (!loader.result) {
      return fail(loader.result.error());
    }
  }
  auto version = metaNumber(**conn, "version");
  if (!version) {
    return fail(version.error());
  }
  st.Version = *version;
  rebuildCacheLocked(st);
  version_ = st.Version;
  return found;
}

void DB::rebuildCacheLocked(const state& st) {
  cache_.clear();
  std::string_view lastKind;
  size_t at = 0;
  forEachRecord(st, [&](std::string_view kind, const std::string& id, const auto& rec) {
    mu_.assertHeld();
    at = kind == lastKind ? at + 1 : 0;
    lastKind = kind;
    cache_.put(kind, id, std::any(rec), pass_, at);
  });
}

void DB::revert(state& st) {
  MutexLock lock(mu_);
  cache_.restore(st);
  st.Version = version_.value_or(0);
}

Status DB::persist(const state& st) {
  MutexLock lock(mu_);
  return persistLocked(st);
}

Status DB::persistTouched(const state& st, const TouchedRows& touched) {
  MutexLock lock(mu_);
  Differ differ(box_);
  TouchedPass pass{st, cache_, differ, touched, {}};
  visitKinds(pass);
  if (pass.whole) {
    return persistLocked(st);
  }
  // The marks come in id order; new rows of a list go in in the list's order, which is the
  // order a load reads them back in.
  std::stable_sort(differ.changes().begin(), differ.changes().end(),
                   [](const RowChange& a, const RowChange& b) {
                     return a.kind != b.kind ? a.kind < b.kind : a.at < b.at;
                   });
  if (checkMarks_) {
    if (auto same = sameAsFullPassLocked(st, differ.changes(), pass.removals); !same) {
      return same;
    }
  }
  return commitLocked(differ.changes(), pass.removals, st.Version);
}

namespace {

using RowKeys = std::set<std::pair<std::string, std::string>>;

RowKeys keysOf(const std::vector<RowChange>& changes, const Removals& removals) {
  RowKeys keys;
  for (const RowChange& c : changes) {
    keys.emplace(std::string(c.kind), c.id);
  }
  for (const auto& r : removals) {
    keys.insert(r);
  }
  return keys;
}

}  // namespace

Status DB::sameAsFullPassLocked(const state& st, const std::vector<RowChange>& changes,
                                const Removals& removals) {
  Differ full(box_);
  FullPass pass{st, cache_, full, ++pass_};
  visitKinds(pass);
  Removals fullRemovals = unmarkedRowsLocked(pass.present);
  RowKeys marked = keysOf(changes, removals);
  RowKeys all = keysOf(full.changes(), fullRemovals);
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

Removals DB::unmarkedRowsLocked(size_t present) {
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

Status DB::persistSeen(const SeenBatch& batch) {
  MutexLock lock(mu_);
  if (!version_) {
    return {};  // nothing loaded or written yet
  }
  std::vector<RowChange> changes;
  changes.reserve(batch.size());
  seenChanges<model::Edge>(cache_, box_, batch.edges, changes);
  seenChanges<model::Site>(cache_, box_, batch.sites, changes);
  return commitLocked(changes, {}, *version_);
}

void DB::orderByPlace(SeenBatch& batch) {
  MutexLock lock(mu_);
  auto order = [&](std::string_view kind, std::vector<std::pair<std::string, Time>>& marks) {
    mu_.assertHeld();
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

Status DB::persistLocked(const state& st) {
  Differ differ(box_);
  FullPass pass{st, cache_, differ, ++pass_};
  visitKinds(pass);
  return commitLocked(differ.changes(), unmarkedRowsLocked(pass.present), st.Version);
}

Status DB::commitLocked(std::vector<RowChange>& changes, const Removals& removals,
                        int64_t version) {
  bool versionChanged = version_ != version;
  if (changes.empty() && removals.empty() && !versionChanged) {
    return {};
  }
  WriteGate::Pass turn = config_.gate.forSave();
  auto conn = config_.pool->acquire();
  if (!conn) {
    return fail(conn.error());
  }
  ++transactions_;
  int64_t revision = revision_ + 1;
  if (auto w = writeChanges(**conn, changes, removals,
                            versionChanged ? std::optional(version) : std::nullopt, revision);
      !w) {
    return w;
  }
  revision_ = revision;
  for (RowChange& c : changes) {
    cache_.put(c.kind, c.id, std::move(c.rec), pass_, c.at);
  }
  for (const auto& [kind, id] : removals) {
    cache_.erase(kind, id);
  }
  version_ = version;
  return {};
}

Status DB::unsealAll(state& st) const {
  Status result;
  forEachRecord(st, [&](std::string_view kind, const std::string& id, auto& rec) {
    if (!result) {
      return;
    }
    if (auto opened = unseal(box_, rec); !opened) {
      result = fail(errorf("%s %s: %w", kind, id, opened.error()));
    }
  });
  return result;
}

uint64_t DB::transactions() const {
  MutexLock lock(mu_);
  return transactions_;
}

Status DB::writeBatch(const std::function<Status(sqlite::Conn&)>& batch) {
  // The gate first, then the connection: waiting writers hold no connection another needs.
  WriteGate::Pass turn = events_.gate.forBatch();
  auto conn = events_.pool->acquire();
  if (!conn) {
    return fail(conn.error());
  }
  Status done = batch(**conn);
  cutLogAtGate(events_, **conn);
  return done;
}

void DB::checkpoint() {
  checkpoint(config_);
  checkpoint(events_);
}

void DB::checkpoint(File& file) {
  {
    auto conn = file.pool->acquire();
    if (!conn) {
      return;  // closed
    }
    if (auto done = (*conn)->exec("PRAGMA wal_checkpoint(PASSIVE)"); !done) {
      logf("checkpoint: %v", done.error());
    }
  }
  if (logSize(file.logPath) <= sqlite::Pool::kLogSizeLimit) {
    return;
  }
  WriteGate::Pass turn = file.gate.forBatch();
  if (auto conn = file.pool->acquire()) {
    cutLogAtGate(file, **conn);
  }
}

void DB::cutLogAtGate(File& file, sqlite::Conn& conn) {
  using std::chrono::nanoseconds;
  int64_t now =
      std::chrono::duration_cast<nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  int64_t size = logSize(file.logPath);
  bool urgent = size > 2 * sqlite::Pool::kLogSizeLimit;
  if (size <= sqlite::Pool::kLogSizeLimit || (!urgent && now < file.nextCut.load())) {
    return;
  }
  // Most of the log was copied by the last passive checkpoint; what is left to wait for are
  // the readers of snapshots older than its end.
  Result<bool> cut = conn.truncateLog(urgent ? kUrgentCutWait : kCutWait);
  if (!cut) {
    logf("checkpoint: %v", cut.error());
  }
  if (!cut || !*cut) {
    file.nextCut.store(now + nanoseconds(kCutRetry).count());
  }
}

void DB::close() {
  config_.pool->close();
  events_.pool->close();
}

}  // namespace lf
