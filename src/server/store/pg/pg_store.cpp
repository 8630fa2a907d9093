/*
 * Keeps the configuration in PostgreSQL for several replicas: one row per record, and a head row
 * whose revision rises by one with each commit. A write turn is beginWrite, catchUp, the persist
 * calls, then endWrite. The turn starts with the head row locked; the first commit releases that
 * lock, and later ones take it again and check that the revision has not moved. Reads use a
 * connection of their own under readMu_, while mu_ guards the revision and row bookkeeping in
 * memory. Other replicas learn of a commit by notification or by polling the revision.
 */
#include "server/store/pg/pg_store.hpp"

#include <algorithm>

#include "base/format.hpp"
#include "base/log.hpp"
#include "server/state/state.hpp"
#include "server/store/sealing.hpp"

namespace lf {

namespace {

// Every statement leaves an existing database unchanged.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS config_head (
  id INTEGER PRIMARY KEY CHECK (id = 1), revision BIGINT NOT NULL DEFAULT 0,
  version BIGINT NOT NULL DEFAULT 0, removals_floor BIGINT NOT NULL DEFAULT 0);
INSERT INTO config_head (id) VALUES (1) ON CONFLICT (id) DO NOTHING;
CREATE TABLE IF NOT EXISTS config_entities (
  kind TEXT NOT NULL, id TEXT NOT NULL, data TEXT NOT NULL, rev BIGINT NOT NULL,
  place BIGINT GENERATED ALWAYS AS IDENTITY, PRIMARY KEY (kind, id));
CREATE INDEX IF NOT EXISTS config_entities_rev ON config_entities (rev);
CREATE INDEX IF NOT EXISTS config_entities_place ON config_entities (place);
CREATE TABLE IF NOT EXISTS config_removals (
  kind TEXT NOT NULL, id TEXT NOT NULL, rev BIGINT NOT NULL, at BIGINT NOT NULL,
  PRIMARY KEY (kind, id));
CREATE INDEX IF NOT EXISTS config_removals_rev ON config_removals (rev);
)sql";

// Records of removals one purge transaction forgets at most.
constexpr int64_t kRemovalBatchRows = 1000;

// Every other replica's wait ends within this; a lost nudge costs no more.
constexpr auto kLookEvery = std::chrono::seconds(3);

// Also opens a connection for the first time, as for the default-constructed one in purgeRemovals.
// A transaction that was open on the old connection is gone, so this is called before one begins.
// If opening fails, conn stays as it was and the next call tries again.
Status reconnect(pg::Conn& conn, const std::string& url) {
  if (conn.healthy()) {
    return {};
  }
  auto c = pg::Conn::open(url);
  if (!c) {
    return fail(c.error());
  }
  conn = std::move(*c);
  return {};
}

// The rows written and removed after `since`, oldest revision first and rows of one revision
// in the order they were first stored. In a transaction that holds the head row's lock, or in
// a snapshot, nothing moves under it.
Status readChanges(pg::Conn& conn, int64_t since, ConfigChanges& out) {
  auto head = conn.exec("SELECT revision, version, removals_floor FROM config_head WHERE id = 1");
  if (!head) {
    return fail(head.error());
  }
  int64_t floor = head->int64(0, 2);
  // The floor is the highest revision whose removal may have been forgotten. With a floor of 40,
  // since 40 is fine because only later revisions are needed, but since 39 could miss a removal
  // made at 40, and the caller would keep a record that is gone.
  if (since < floor) {
    return fail(
        format("the removals up to revision %d are no longer kept; load the whole "
               "configuration instead of the changes since revision %d",
               floor, since));
  }
  out.revision = head->int64(0, 0);
  out.version = head->int64(0, 1);
  // Columns 3 and 6 are the revision and the place. Removals carry place 0 and identity values
  // start at 1, so within one revision removals come before writes.
  auto rows = conn.exec(
      "SELECT kind, id, rev, false, data, place FROM config_entities WHERE rev > $1 "
      "UNION ALL SELECT kind, id, rev, true, '', 0 FROM config_removals WHERE rev > $1 "
      "ORDER BY 3, 6",
      {since});
  if (!rows) {
    return fail(rows.error());
  }
  out.changes.reserve(static_cast<size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) {
    // PostgreSQL sends a boolean as the text "t" or "f".
    out.changes.push_back(ConfigChange{rows->text(i, 0), rows->text(i, 1), rows->int64(i, 2),
                                       rows->text(i, 3) == "t", rows->text(i, 4)});
  }
  return {};
}

// One commit's rows and removals with its revision, the head row and the nudge; inside the
// turn's transaction.
Status writeDiff(pg::Conn& conn, const RowDiff& diff, int64_t revision) {
  for (const RowChange& c : diff.changes) {
    // The conflict update leaves place alone, so a changed record keeps its position in the load
    // order. One that was removed and stored again gets a new place at the end.
    auto up = conn.exec(
        "INSERT INTO config_entities (kind, id, data, rev) VALUES ($1, $2, $3, $4) "
        "ON CONFLICT (kind, id) DO UPDATE SET data = excluded.data, rev = excluded.rev",
        {c.kind, c.id, c.stored, revision});
    if (!up) {
      return fail(up.error());
    }
  }
  int64_t now = Time::now().unixMillis();
  for (const auto& [kind, id] : diff.removals) {
    auto del = conn.exec("DELETE FROM config_entities WHERE kind = $1 AND id = $2", {kind, id});
    if (!del) {
      return fail(del.error());
    }
    // Without this record other replicas could not see that the row went. It stays when the same
    // id is stored again later; the newer row then has the higher revision, so readChanges lists
    // it after the removal.
    auto mark = conn.exec(
        "INSERT INTO config_removals (kind, id, rev, at) VALUES ($1, $2, $3, $4) "
        "ON CONFLICT (kind, id) DO UPDATE SET rev = excluded.rev, at = excluded.at",
        {kind, id, revision, now});
    if (!mark) {
      return fail(mark.error());
    }
  }
  // The version is written only when the diff carries one; otherwise the stored version stays.
  auto head = diff.version
                  ? conn.exec("UPDATE config_head SET revision = $1, version = $2 WHERE id = 1",
                              {revision, *diff.version})
                  : conn.exec("UPDATE config_head SET revision = $1 WHERE id = 1", {revision});
  if (!head) {
    return fail(head.error());
  }
  // Delivered at the commit, and only if it commits.
  auto nudge = conn.exec("SELECT pg_notify($1, $2)", {kConfigChannel, std::to_string(revision)});
  if (!nudge) {
    return fail(nudge.error());
  }
  return {};
}

}  // namespace

// The row bookkeeping and the listener are built from the members box_ and url_, since the
// parameters have been moved from by then; both must therefore be declared earlier in the class.
// The writer connection is not opened here but by the first lockHead.
PgConfigStore::PgConfigStore(std::string url, secretbox::Box box, pg::Conn reader, int64_t revision)
    : url_(std::move(url)),
      box_(std::move(box)),
      rows_(box_),
      revision_(revision),
      reader_(std::move(reader)),
      listener_(url_, std::string(kConfigChannel)) {}

// The connection that prepared the tables becomes the reader. The revision read here belongs to no
// loaded state yet; load() sets it again together with the records.
Result<std::unique_ptr<PgConfigStore>> PgConfigStore::open(const std::string& url,
                                                           secretbox::Box box) {
  auto conn = pg::Conn::open(url);
  if (!conn) {
    return fail(conn.error());
  }
  if (auto made = conn->script(kSchema); !made) {
    return fail(errorf("prepare the configuration tables: %w", made.error()));
  }
  auto head = conn->exec("SELECT revision FROM config_head WHERE id = 1");
  if (!head) {
    return fail(head.error());
  }
  int64_t revision = head->int64(0, 0);
  return std::unique_ptr<PgConfigStore>(
      new PgConfigStore(url, std::move(box), std::move(*conn), revision));
}

// Returns false when no records are stored. An error can leave st partly filled, but the revision
// and the row bookkeeping change only after every record has been read. readMu_ is taken before
// mu_, and that order must hold wherever both are needed.
Result<bool> PgConfigStore::load(state& st) {
  MutexLock reading(readMu_);
  if (auto up = reconnect(reader_, url_); !up) {
    return fail(up.error());
  }
  // One snapshot for the head row and every record.
  if (auto begun = reader_.script("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"); !begun) {
    return fail(begun.error());
  }
  auto head = reader_.exec("SELECT revision, version FROM config_head WHERE id = 1");
  // Place order restores the order in which the records were first stored.
  auto rows = reader_.exec("SELECT kind, id, data FROM config_entities ORDER BY place");
  (void)reader_.script("COMMIT");
  if (!head || !rows) {
    return fail(!head ? head.error() : rows.error());
  }
  json::Decoder decoder;
  for (int i = 0; i < rows->size(); ++i) {
    if (auto read =
            loadRow(st, decoder, box_, rows->text(i, 0), rows->text(i, 1), rows->text(i, 2));
        !read) {
      return fail(read.error());
    }
  }
  st.Version = head->int64(0, 1);
  MutexLock lock(mu_);
  rows_.loaded(st);
  revision_ = head->int64(0, 0);
  return rows->size() > 0;
}

// Lets a commit through only on the thread that called beginWrite, and only while the turn has no
// error. An error from beginWrite or catchUp is thus repeated by each later commit of the turn, so
// nothing is written on top of a state that missed another replica's changes.
Status PgConfigStore::inTurn() const {
  if (holder_.load() != std::this_thread::get_id()) {
    logf("save refused: a configuration change was made without the cluster write lock");
    return fail("a configuration change was made without the cluster write lock; refused");
  }
  return turnError_;
}

Status PgConfigStore::persist(const state& st) {
  MutexLock lock(mu_);
  RowDiff diff = rows_.full(st);
  return commitLocked(diff);
}

Status PgConfigStore::persistTouched(const state& st, const TouchedRows& touched) {
  MutexLock lock(mu_);
  auto diff = rows_.touched(st, touched);
  if (!diff) {
    return fail(diff.error());
  }
  return commitLocked(*diff);
}

Status PgConfigStore::persistSeen(const SeenBatch& batch) {
  MutexLock lock(mu_);
  RowDiff diff = rows_.seen(batch);
  return commitLocked(diff);
}

// Waits until no other transaction holds the head row, then keeps it locked through tx_. The
// revision returned can't change until that transaction ends. After a failure tx_ is not set.
Result<int64_t> PgConfigStore::lockHead() {
  if (auto up = reconnect(writer_, url_); !up) {
    return fail(up.error());
  }
  auto tx = pg::Tx::begin(writer_);
  if (!tx) {
    return fail(tx.error());
  }
  auto head = writer_.exec("SELECT revision FROM config_head WHERE id = 1 FOR UPDATE");
  if (!head) {
    return fail(head.error());
  }
  tx_.emplace(std::move(*tx));
  return head->int64(0, 0);
}

// The first commit of a turn uses the transaction that beginWrite opened. A later one needs a new
// transaction, and another replica may have written in between: with 8 stored and 7 here it is
// refused, because the state in memory lacks revision 8.
Status PgConfigStore::turnTransaction() {
  if (tx_) {
    return {};
  }
  auto head = lockHead();
  if (!head) {
    return fail(head.error());
  }
  if (*head != revision_) {
    tx_.reset();
    return fail(
        format("another replica changed the configuration (revision %d, here %d); "
               "try again",
               *head, revision_));
  }
  return {};
}

// The caller holds mu_. An empty diff succeeds without ending the turn's transaction or using up a
// revision.
Status PgConfigStore::commitLocked(RowDiff& diff) {
  if (auto ok = inTurn(); !ok) {
    return ok;
  }
  if (diff.empty()) {
    return {};
  }
  if (auto open = turnTransaction(); !open) {
    return open;
  }
  // Counted before the write, so failed attempts are included.
  ++transactions_;
  // This relies on catchUp having run first. If the turn began at 7 and found 9 stored, catchUp
  // moves the revision to 9 and this gives 10; without it, 8 would be written and the stored
  // revision would go backwards.
  int64_t revision = revision_ + 1;
  Status written = writeDiff(writer_, diff, revision);
  if (written) {
    written = tx_->commit();
  }
  // Ends the transaction whether or not it committed, and with it the lock on the head row, so
  // other replicas can write before this turn is over.
  tx_.reset();
  if (!written) {
    return written;
  }
  // Memory follows only after the commit has succeeded; after a failure the next diff is still
  // made against what was last known to be stored.
  revision_ = revision;
  rows_.committed(diff);
  return {};
}

// Takes the turn in two steps: the flag orders the threads of this process, and the head row's
// lock orders the replicas. A failure does not give the turn back, so endWrite must follow in
// either case or every later writer waits forever.
Status PgConfigStore::beginWrite() {
  {
    MutexLock lock(turnMu_);
    turnFree_.wait(turnMu_, [this] {
      turnMu_.assertHeld();
      return !turnTaken_;
    });
    turnTaken_ = true;
  }
  holder_.store(std::this_thread::get_id());
  pending_.reset();
  // Only the holder of the turn moves the revision, so it stays as read here.
  int64_t since = revision();
  turnError_ = [&]() -> Status {
    if (auto head = lockHead(); !head) {
      return fail(head.error());
    }
    ConfigChanges changes;
    if (auto read = readChanges(writer_, since, changes); !read) {
      return read;
    }
    // Changes are kept for catchUp only when another replica has moved the revision.
    if (changes.revision != since) {
      pending_ = std::move(changes);
    }
    return {};
  }();
  if (!turnError_) {
    tx_.reset();
    logf("configuration write: %v", turnError_.error());
  }
  return turnError_;
}

// Brings st up to what other replicas wrote before this turn began; false means there was nothing
// to apply. A failure is also stored as the turn's error, which blocks its commits.
Result<bool> PgConfigStore::catchUp(state& st) {
  if (!pending_) {
    return false;
  }
  ConfigChanges changes = std::move(*pending_);
  pending_.reset();
  MutexLock lock(mu_);
  if (auto applied = rows_.apply(st, changes); !applied) {
    turnError_ = fail(errorf("read what another replica wrote: %w", applied.error()));
    return fail(turnError_.error());
  }
  revision_ = changes.revision;
  return true;
}

// Everything that belongs to the turn is cleared before the flag is released; afterwards the next
// holder may already be setting the same members. Dropping an open transaction frees the head row
// for other replicas.
void PgConfigStore::endWrite() {
  tx_.reset();
  pending_.reset();
  turnError_ = {};
  holder_.store(std::thread::id());
  {
    MutexLock lock(turnMu_);
    turnTaken_ = false;
  }
  turnFree_.notifyOne();
}

Result<int64_t> PgConfigStore::storedRevision() {
  MutexLock reading(readMu_);
  if (auto up = reconnect(reader_, url_); !up) {
    return fail(up.error());
  }
  auto head = reader_.exec("SELECT revision FROM config_head WHERE id = 1");
  if (!head) {
    return fail(head.error());
  }
  return head->int64(0, 0);
}

// Returns true when the stored revision is ahead of the one here. Anything received leads straight
// to a look at the database, while a plain timeout does so only once kLookEvery has passed: after
// a look at second 10, a timeout at 12 returns false without a query and one at 13 looks.
Result<bool> PgConfigStore::waitForOthers(std::chrono::milliseconds timeout) {
  auto nudge = listener_.next(timeout);
  if (!nudge) {
    return fail(nudge.error());
  }
  bool fresh = *nudge == std::optional<std::string>("");
  // Logged once per store, since polling goes on working.
  if (fresh && !listener_.hearsItself() && !toldDeaf_) {
    toldDeaf_ = true;
    logf(
        "configuration changes: the listening connection does not receive notifications "
        "(a pooler in transaction mode?); other replicas' changes arrive by polling every %d "
        "seconds",
        std::chrono::duration_cast<std::chrono::seconds>(kLookEvery).count());
  }
  auto now = std::chrono::steady_clock::now();
  if (!nudge->has_value() && now < nextLook_) {
    return false;
  }
  // Set before the read, so a failed look also delays the next one that follows a timeout.
  nextLook_ = now + kLookEvery;
  auto stored = storedRevision();
  if (!stored) {
    return fail(stored.error());
  }
  // This replica's own commits send notifications too, but commitLocked holds mu_ until the new
  // revision is in memory, so revision() already includes them and the answer is false.
  return *stored > revision();
}

// A failed read counts as no, so false does not prove that nothing was written.
bool PgConfigStore::othersWrote() {
  auto stored = storedRevision();
  return stored && *stored > revision();
}

void PgConfigStore::revert(state& st) {
  MutexLock lock(mu_);
  rows_.revert(st);
}

int64_t PgConfigStore::revision() const {
  MutexLock lock(mu_);
  return revision_;
}

// Fails when since lies below the removals floor; the caller then has to load everything. The
// snapshot is ended before the error is looked at, so the reader is not left inside a transaction.
Result<ConfigChanges> PgConfigStore::changesSince(int64_t since) {
  MutexLock reading(readMu_);
  if (auto up = reconnect(reader_, url_); !up) {
    return fail(up.error());
  }
  if (auto begun = reader_.script("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"); !begun) {
    return fail(begun.error());
  }
  ConfigChanges out;
  Status read = readChanges(reader_, since, out);
  (void)reader_.script("COMMIT");
  if (!read) {
    return fail(read.error());
  }
  return out;
}

namespace {

// Oldest revisions first, so that what is forgotten always lies below the recorded floor.
// Returns how many records went.
Result<int64_t> purgeRemovalBatch(pg::Conn& conn, Time before) {
  auto tx = pg::Tx::begin(conn);
  if (!tx) {
    return fail(tx.error());
  }
  // The same lock that writers take, so no commit can fall between deleting the records and
  // raising the floor.
  if (auto head = conn.exec("SELECT 1 FROM config_head WHERE id = 1 FOR UPDATE"); !head) {
    return fail(head.error());
  }
  auto gone = conn.exec(
      "DELETE FROM config_removals r USING (SELECT kind, id FROM config_removals WHERE at < $1 "
      "ORDER BY rev LIMIT $2) old WHERE r.kind = old.kind AND r.id = old.id RETURNING r.rev",
      {before.unixMillis(), kRemovalBatchRows});
  if (!gone) {
    return fail(gone.error());
  }
  if (gone->size() == 0) {
    return 0;
  }
  // The floor becomes the highest revision deleted: with 3, 5 and 9 gone it is 9. Deletion and
  // floor commit together, so a reader's snapshot never shows missing records under the old floor.
  int64_t floor = 0;
  for (int i = 0; i < gone->size(); ++i) {
    floor = std::max(floor, gone->int64(i, 0));
  }
  auto raised = conn.exec(
      "UPDATE config_head SET removals_floor = greatest(removals_floor, $1) WHERE id = 1", {floor});
  if (!raised) {
    return fail(raised.error());
  }
  if (auto done = tx->commit(); !done) {
    return fail(done.error());
  }
  return gone->size();
}

}  // namespace

void PgConfigStore::purgeRemovals(Time before, const std::function<bool()>& stopping) {
  // A connection of its own: an hourly purge that waits for a writer's turn holds up no reader.
  pg::Conn conn;
  int64_t gone = kRemovalBatchRows;
  // A full batch means more may be left: 2500 old records go as 1000, 1000 and 500, and exactly
  // 1000 take a second, empty batch. Each batch is its own transaction, so writers get in between,
  // and an error or stop keeps the batches already done.
  while (gone == kRemovalBatchRows && !stopping()) {
    auto purged = [&]() -> Result<int64_t> {
      if (auto up = reconnect(conn, url_); !up) {
        return fail(up.error());
      }
      return purgeRemovalBatch(conn, before);
    }();
    if (!purged) {
      logf("purge of old removals: %v", purged.error());
      return;
    }
    gone = *purged;
  }
}

void PgConfigStore::orderByPlace(SeenBatch& batch) {
  MutexLock lock(mu_);
  rows_.orderByPlace(batch);
}

Status PgConfigStore::unsealAll(state& st) const { return unsealRecords(box_, st); }

uint64_t PgConfigStore::transactions() const {
  MutexLock lock(mu_);
  return transactions_;
}

}  // namespace lf
