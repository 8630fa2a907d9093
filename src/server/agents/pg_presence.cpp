/*
 * Shares the agents' reports and last contacts between server processes through PostgreSQL.
 * Callers do not wait for the database: a report goes into the local copy and into pending_, both
 * under mu_, and a getter answers from memory. A thread runs one round per interval, which writes
 * the pending changes in one transaction and then reads the rows numbered above the last one it
 * read. A failed write puts its changes back for the next round. start must succeed before use,
 * since it creates the tables, loads the stored rows and starts the thread.
 */
#include "server/agents/pg_presence.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/format.hpp"
#include "base/json/codec.hpp"
#include "base/log.hpp"
#include "base/loopstep.hpp"
#include "base/mutex.hpp"
#include "base/pg/pg.hpp"
#include "server/agents/memory_presence.hpp"

namespace lf {

namespace {

// Every value is bound; the same statements on every replica. Rows carry the number of the
// write that last changed them, so that a replica reads only what changed since its last round.
constexpr std::string_view kSchema = R"sql(
CREATE SEQUENCE IF NOT EXISTS presence_seq;
CREATE TABLE IF NOT EXISTS presence_reports (
  kind TEXT NOT NULL, id TEXT NOT NULL, body TEXT, seq BIGINT NOT NULL,
  PRIMARY KEY (kind, id));
CREATE INDEX IF NOT EXISTS presence_reports_seq ON presence_reports (seq);
CREATE TABLE IF NOT EXISTS presence_contacts (
  id TEXT PRIMARY KEY, at_ms BIGINT NOT NULL, seq BIGINT NOT NULL);
CREATE INDEX IF NOT EXISTS presence_contacts_seq ON presence_contacts (seq);
)sql";

// Held for the length of each writing transaction (and the schema's): writers take their
// numbers one after another, so a reader that saw number n has seen every write before it.
constexpr int64_t kWriteLock = 0x6c66'7072'6573'656e;  // "lfpresen"

// Keeps a statement far below PostgreSQL's limit of 65535 bound values: 200 report rows bind 600
// and 200 contact rows bind 400.
constexpr size_t kRowsPerStatement = 200;

// These names are stored in the rows. After a change of one, rows under the old name would be
// passed over, because applyLocked ignores a kind it does not know.
constexpr std::string_view kMapping = "mapping";
constexpr std::string_view kRelayError = "relay";
constexpr std::string_view kMailCheck = "mailcheck";
constexpr std::string_view kContainers = "containers";
constexpr std::string_view kDiscovered = "discovered";

// A report waiting to be written: a value, none (the report was dropped), or the record went.
struct Gone {};
using Body = std::variant<std::monostate, Gone, model::MappingStatus, std::string, model::MailCheck,
                          std::vector<model::Container>, std::vector<model::DiscoveredService>>;
using RowKey = std::pair<std::string, std::string>;  // kind, id

// The stored text of a body; none for a dropped report.
std::optional<std::string> storedBody(const Body& body) {
  return std::visit(
      []<class T>(const T& value) -> std::optional<std::string> {
        if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, Gone>) {
          return std::nullopt;
        } else {
          // A plain string is encoded as JSON too, so decodeBody can read each kind back in the
          // same way.
          return json::encode(value);
        }
      },
      body);
}

// mu_ guards what callers and the thread share and is not held across a database call. conn_ and
// the two read marks take no lock, because one thread at a time uses them.
class PgPresence final : public AgentPresence {
 public:
  PgPresence(std::string url, std::chrono::milliseconds interval)
      : url_(std::move(url)), interval_(interval) {}
  ~PgPresence() override;

  // The first round, before any caller; then the thread's rounds.
  Status start();

  std::optional<model::MappingStatus> mappingStatus(const std::string& id) const override {
    MutexLock lock(mu_);
    return local_.mappingStatus(id);
  }
  // An edge reports every mapping every few seconds, mostly unchanged: only a change is written.
  void reportMapping(const std::string& id, std::optional<model::MappingStatus> status) override {
    MutexLock lock(mu_);
    // The local copy may also hold another replica's report. Two empty optionals are equal, so
    // dropping a status that is not known here writes nothing.
    if (local_.mappingStatus(id) == status) {
      return;
    }
    // Comes before the local update, which moves the status away.
    put(kMapping, id, status ? Body(*status) : Body());
    local_.reportMapping(id, std::move(status));
  }
  void mappingChanged(const std::string& id) override {
    MutexLock lock(mu_);
    // Queued without a comparison, because another replica may have stored a status that this one
    // has not read yet.
    put(kMapping, id, Body());
    local_.mappingChanged(id);
  }
  std::optional<std::string> relayError(const std::string& id) const override {
    MutexLock lock(mu_);
    return local_.relayError(id);
  }
  void reportRelayError(const std::string& id, std::optional<std::string> error) override {
    MutexLock lock(mu_);
    if (local_.relayError(id) == error) {
      return;
    }
    put(kRelayError, id, error ? Body(*error) : Body());
    local_.reportRelayError(id, std::move(error));
  }
  std::optional<model::MailCheck> mailCheck(const std::string& id) const override {
    MutexLock lock(mu_);
    return local_.mailCheck(id);
  }
  void reportMailCheck(const std::string& id, model::MailCheck check) override {
    MutexLock lock(mu_);
    put(kMailCheck, id, Body(check));
    local_.reportMailCheck(id, std::move(check));
  }
  bool anyMailCheck() const override {
    MutexLock lock(mu_);
    return local_.anyMailCheck();
  }
  std::vector<model::Container> containers(const std::string& siteID) const override {
    MutexLock lock(mu_);
    return local_.containers(siteID);
  }
  std::vector<model::DiscoveredService> discovered(const std::string& siteID) const override {
    MutexLock lock(mu_);
    return local_.discovered(siteID);
  }
  void reportContainers(const std::string& siteID,
                        std::vector<model::Container> containers) override {
    MutexLock lock(mu_);
    put(kContainers, siteID, Body(containers));
    local_.reportContainers(siteID, std::move(containers));
  }
  void reportDiscovered(const std::string& siteID,
                        std::vector<model::DiscoveredService> services) override {
    MutexLock lock(mu_);
    put(kDiscovered, siteID, Body(services));
    local_.reportDiscovered(siteID, std::move(services));
  }
  Time lastContact(const std::string& agentID, Time recorded) const override {
    MutexLock lock(mu_);
    auto it = contacts_.find(agentID);
    // Gives the later of the shared contact and the recorded time, so an outdated value on one
    // side cannot move the answer back.
    return it != contacts_.end() && recorded.before(it->second) ? it->second : recorded;
  }
  void contacted(const std::string& agentID, Time at) override {
    MutexLock lock(mu_);
    int64_t ms = at.unixMillis();
    // A new entry starts at 0, so the first time is taken. Several contacts within one interval
    // leave a single row with the latest.
    laterOf(pending_.contacts[agentID], ms);
    Time& known = contacts_[agentID];
    if (known.before(at)) {
      known = at;
    }
  }

  void mappingGone(const std::string& id) override {
    MutexLock lock(mu_);
    // Gone deletes the stored row, where an empty Body would keep it with a null body.
    put(kMapping, id, Gone{});
    local_.mappingGone(id);
  }
  void siteGone(const std::string& id) override {
    MutexLock lock(mu_);
    put(kContainers, id, Gone{});
    put(kDiscovered, id, Gone{});
    local_.siteGone(id);
    // Sites and edges have a last contact to forget; mappings and relays have none.
    forget(id);
  }
  void relayGone(const std::string& id) override {
    MutexLock lock(mu_);
    put(kRelayError, id, Gone{});
    put(kMailCheck, id, Gone{});
    local_.relayGone(id);
  }
  void edgeGone(const std::string& id) override {
    MutexLock lock(mu_);
    forget(id);
  }

 private:
  struct Pending {
    // A later report of the same kind and id replaces the earlier one, so a round writes just the
    // last value.
    std::map<RowKey, Body> reports;
    std::map<std::string, int64_t> contacts;  // unix milliseconds
    std::set<std::string> goneAgents;
    bool empty() const { return reports.empty() && contacts.empty() && goneAgents.empty(); }
  };

  static void laterOf(int64_t& kept, int64_t ms) { kept = std::max(kept, ms); }

  void put(std::string_view kind, const std::string& id, Body body) REQUIRES(mu_) {
    pending_.reports[{std::string(kind), id}] = std::move(body);
  }
  // The agent went: its last contact is kept nowhere any more.
  void forget(const std::string& id) REQUIRES(mu_) {
    contacts_.erase(id);
    pending_.contacts.erase(id);
    pending_.goneAgents.insert(id);
  }

  void run();
  // One round: write what is pending, then read what changed. Never under the server's mu.
  Status round();
  // Runs `body` in a transaction that holds the write lock.
  Status inWriteTx(const std::function<Status()>& body);
  Status write(const Pending& out);
  Status writeReports(const std::map<RowKey, Body>& reports);
  Status writeContacts(const std::map<std::string, int64_t>& contacts);
  Status deleteContacts(const std::set<std::string>& agents);
  Status read();
  void applyLocked(const std::string& kind, const std::string& id,
                   const std::optional<std::string>& body) REQUIRES(mu_);
  Status connected();

  const std::string url_;
  const std::chrono::milliseconds interval_;
  pg::Conn conn_;             // the thread's (start's before it)
  // There are two marks although both tables draw from one sequence, because read queries them one
  // after the other. Say the reports are read up to 10 and another replica then commits report 11
  // and contact 12: a shared mark of 12 would skip report 11.
  int64_t readReports_ = 0;   // the last report write read, the thread's
  int64_t readContacts_ = 0;  // the last contact write read, the thread's

  mutable Mutex mu_;
  MemoryPresence local_ GUARDED_BY(mu_);
  std::map<std::string, Time> contacts_ GUARDED_BY(mu_);
  Pending pending_ GUARDED_BY(mu_);

  Mutex stopMu_;
  CondVar stopCv_;
  bool stopped_ GUARDED_BY(stopMu_) = false;
  std::thread thread_;
};

PgPresence::~PgPresence() {
  if (thread_.joinable()) {
    {
      MutexLock lock(stopMu_);
      // Set under stopMu_, so the thread cannot find the flag unset, miss the notification and
      // then sleep for a whole interval.
      stopped_ = true;
    }
    stopCv_.notifyAll();
    // Waits for the final round to end; the members it uses are destroyed after this body.
    thread_.join();
  }
}

Status PgPresence::start() {
  // Run under the write lock, so replicas that start together do not create the same tables at
  // once.
  if (auto made = inWriteTx([this] { return conn_.script(kSchema); }); !made) {
    return made;
  }
  // Both marks are 0 and the sequence starts at 1, so this loads all the stored rows.
  if (auto ok = read(); !ok) {
    return ok;
  }
  // Started last, because from here on conn_ and the read marks belong to the thread. A failure
  // above leaves no thread to join.
  thread_ = std::thread([this] { run(); });
  return {};
}

void PgPresence::run() {
  bool failing = false;  // logged once until a round succeeds again
  MutexLock lock(stopMu_);
  for (;;) {
    // A stop that comes during a round is noticed here, and the wait then ends at once for the
    // final round.
    bool last =
        stopCv_.waitFor(stopMu_, interval_, [this]() REQUIRES(stopMu_) { return stopped_; });
    // Released for the round, so the destructor can set stopped_ while the database is slow.
    lock.unlock();
    runStep("agent presence", [&] {
      Status done = round();
      if (!done && !failing) {
        logf("agent presence: %v; trying again every %d ms", done.error(), interval_.count());
      }
      if (done && failing) {
        logf("agent presence: the database answers again");
      }
      failing = !done;
    });
    lock.lock();
    if (last) {
      return;  // the reports taken at the end are written once more, then no more
    }
  }
}

Status PgPresence::round() {
  Pending out;
  {
    MutexLock lock(mu_);
    // Takes the batch and leaves pending_ empty, so callers can go on reporting while it is
    // written.
    std::swap(out, pending_);
  }
  if (!out.empty()) {
    if (auto written = write(out); !written) {
      // Kept for the next round, behind anything reported meanwhile.
      MutexLock lock(mu_);
      for (auto& [key, body] : out.reports) {
        // try_emplace keeps an entry that is already there: if the failed batch holds an old
        // status and a new one was reported since, the new one stays.
        pending_.reports.try_emplace(key, std::move(body));
      }
      for (const auto& [id, ms] : out.contacts) {
        // For contacts the later time counts, whichever side holds it.
        laterOf(pending_.contacts[id], ms);
      }
      pending_.goneAgents.merge(out.goneAgents);
      return written;
    }
  }
  // Rows this process has just written come back here too. They repeat what it reported, or read
  // passes over them because a newer report is pending.
  return read();
}

Status PgPresence::connected() {
  // Checked at each use, so a connection that broke in one round is opened again by the next.
  if (conn_.healthy()) {
    return {};
  }
  auto c = pg::Conn::open(url_);
  if (!c) {
    return fail(c.error());
  }
  conn_ = std::move(*c);
  return {};
}

Status PgPresence::inWriteTx(const std::function<Status()>& body) {
  if (auto ok = connected(); !ok) {
    return ok;
  }
  auto tx = pg::Tx::begin(conn_);
  if (!tx) {
    return fail(tx.error());
  }
  // Taken before a number is drawn and held until the transaction ends. Without it a writer with
  // number 5 could commit after one with 6, and a reader whose mark is already 6 would miss 5.
  if (auto locked = conn_.exec("SELECT pg_advisory_xact_lock($1)", {kWriteLock}); !locked) {
    return fail(locked.error());
  }
  if (auto done = body(); !done) {
    // Returning without a commit leaves the batch unstored as a whole, which is why round can put
    // all of it back.
    return done;
  }
  return tx->commit();
}

Status PgPresence::write(const Pending& out) {
  return inWriteTx([&]() -> Status {
    if (auto ok = writeReports(out.reports); !ok) {
      return ok;
    }
    if (auto ok = writeContacts(out.contacts); !ok) {
      return ok;
    }
    // Comes last, because a batch can hold both a contact and the removal of the same agent, for
    // instance after a retry, and the removal has to win.
    return deleteContacts(out.goneAgents);
  });
}

Status PgPresence::writeReports(const std::map<RowKey, Body>& reports) {
  std::vector<pg::Param> rows;
  std::vector<pg::Param> gone;
  // Sends both buffers and empties them for reuse. An empty buffer is skipped, since a VALUES or
  // IN list without entries is not valid SQL.
  auto flush = [&]() -> Status {
    if (!rows.empty()) {
      std::string sql = "INSERT INTO presence_reports (kind, id, body, seq) VALUES ";
      // Each row takes three values and draws its own number: i = 0 gives $1 to $3, i = 3 gives $4
      // to $6.
      for (size_t i = 0; i < rows.size(); i += 3) {
        sql += format("%s($%d, $%d, $%d, nextval('presence_seq'))", i == 0 ? "" : ", ", i + 1,
                      i + 2, i + 3);
      }
      // The new number is what makes replicas read the changed row again. PostgreSQL refuses to
      // update one row twice in such a statement, which the map's unique keys rule out.
      sql += " ON CONFLICT (kind, id) DO UPDATE SET body = excluded.body, seq = excluded.seq";
      if (auto done = conn_.exec(sql, rows); !done) {
        return fail(done.error());
      }
      rows.clear();
    }
    if (!gone.empty()) {
      std::string sql = "DELETE FROM presence_reports WHERE (kind, id) IN (";
      for (size_t i = 0; i < gone.size(); i += 2) {
        sql += format("%s($%d, $%d)", i == 0 ? "" : ", ", i + 1, i + 2);
      }
      sql += ")";
      if (auto done = conn_.exec(sql, gone); !done) {
        return fail(done.error());
      }
      gone.clear();
    }
    return {};
  };
  for (const auto& [key, body] : reports) {
    if (std::holds_alternative<Gone>(body)) {
      gone.insert(gone.end(), {key.first, key.second});
    } else {
      std::optional<std::string> text = storedBody(body);
      // A dropped report stays as a row with a null body, so it has a number by which other
      // replicas learn of the drop.
      rows.insert(rows.end(),
                  {key.first, key.second, text ? pg::Param(*text) : pg::Param(nullptr)});
    }
    // The sizes count values, not rows: 600 stand for 200 reports and 400 for 200 deletions.
    if (rows.size() >= 3 * kRowsPerStatement || gone.size() >= 2 * kRowsPerStatement) {
      if (auto ok = flush(); !ok) {
        return ok;
      }
    }
  }
  return flush();
}

Status PgPresence::writeContacts(const std::map<std::string, int64_t>& contacts) {
  auto it = contacts.begin();
  while (it != contacts.end()) {
    std::vector<pg::Param> rows;
    std::string sql = "INSERT INTO presence_contacts (id, at_ms, seq) VALUES ";
    // The iterator carries on from one statement to the next, so 450 contacts go out as 200, 200
    // and 50.
    for (size_t n = 0; n < kRowsPerStatement && it != contacts.end(); ++n, ++it) {
      sql +=
          format("%s($%d, $%d, nextval('presence_seq'))", n == 0 ? "" : ", ", 2 * n + 1, 2 * n + 2);
      rows.insert(rows.end(), {it->first, it->second});
    }
    // Only ever later: a replica that heard from the agent earlier never takes the time back.
    sql +=
        " ON CONFLICT (id) DO UPDATE SET at_ms = excluded.at_ms, seq = excluded.seq "
        "WHERE presence_contacts.at_ms < excluded.at_ms";
    // A row that already has a later time keeps its number and is not read again elsewhere. The
    // number drawn for it is lost, and read copes with such gaps because it asks for anything
    // above its mark.
    if (auto done = conn_.exec(sql, rows); !done) {
      return fail(done.error());
    }
  }
  return {};
}

Status PgPresence::deleteContacts(const std::set<std::string>& agents) {
  for (const std::string& id : agents) {
    if (auto done = conn_.exec("DELETE FROM presence_contacts WHERE id = $1", {id}); !done) {
      return fail(done.error());
    }
  }
  return {};
}

Status PgPresence::read() {
  if (auto ok = connected(); !ok) {
    return ok;
  }
  auto reports =
      conn_.exec("SELECT kind, id, body, seq FROM presence_reports WHERE seq > $1 ORDER BY seq",
                 {readReports_});
  if (!reports) {
    return fail(reports.error());
  }
  auto contacts = conn_.exec(
      "SELECT id, at_ms, seq FROM presence_contacts WHERE seq > $1 ORDER BY seq", {readContacts_});
  if (!contacts) {
    return fail(contacts.error());
  }
  // Taken after both queries, so callers are not held up by the database.
  MutexLock lock(mu_);
  for (int r = 0; r < reports->size(); ++r) {
    std::string kind = reports->text(r, 0), id = reports->text(r, 1);
    // Moves on before the row is looked at, so one that is skipped or does not decode is not read
    // again until it is next written.
    readReports_ = reports->int64(r, 3);
    if (pending_.reports.contains({kind, id})) {
      continue;  // reported here since: this process's report is the newer one
    }
    applyLocked(kind, id,
                reports->isNull(r, 2) ? std::nullopt : std::optional(reports->text(r, 2)));
  }
  for (int r = 0; r < contacts->size(); ++r) {
    Time at = Time::fromUnixMillis(contacts->int64(r, 1));
    readContacts_ = contacts->int64(r, 2);
    Time& known = contacts_[contacts->text(r, 0)];
    // A later time known here stays, as it may not have been written yet.
    if (known.before(at)) {
      known = at;
    }
  }
  return {};
}

// Decodes a stored body into its record; false when it does not decode, which is logged.
template <class T>
bool decodeBody(const std::string& kind, const std::string& id, const std::string& body, T& out) {
  if (auto ok = json::decode(body, out); !ok) {
    logf("agent presence: the stored %s of %s does not read: %v", kind, id, ok.error());
    return false;
  }
  return true;
}

// Updates local_ directly. The reporting methods of this class would queue the row to be written
// again and would lock mu_ a second time.
void PgPresence::applyLocked(const std::string& kind, const std::string& id,
                             const std::optional<std::string>& body) {
  if (kind == kMapping) {
    model::MappingStatus status;
    // A null body means the status was dropped, while one that does not decode leaves the known
    // status as it is.
    if (!body) {
      local_.reportMapping(id, std::nullopt);
    } else if (decodeBody(kind, id, *body, status)) {
      local_.reportMapping(id, std::move(status));
    }
  } else if (kind == kRelayError) {
    std::string error;
    if (!body) {
      local_.reportRelayError(id, std::nullopt);
    } else if (decodeBody(kind, id, *body, error)) {
      local_.reportRelayError(id, std::move(error));
    }
  } else if (kind == kMailCheck) {
    model::MailCheck check;
    // Mail checks, containers and discovered services are queued with a value or as Gone, so a
    // null body is not expected for them and changes nothing.
    if (body && decodeBody(kind, id, *body, check)) {
      local_.reportMailCheck(id, std::move(check));
    }
  } else if (kind == kContainers) {
    std::vector<model::Container> list;
    if (body && decodeBody(kind, id, *body, list)) {
      local_.reportContainers(id, std::move(list));
    }
  } else if (kind == kDiscovered) {
    std::vector<model::DiscoveredService> list;
    if (body && decodeBody(kind, id, *body, list)) {
      local_.reportDiscovered(id, std::move(list));
    }
  }
}

}  // namespace

Result<std::unique_ptr<AgentPresence>> openPgPresence(const std::string& url,
                                                      std::chrono::milliseconds interval) {
  auto presence = std::make_unique<PgPresence>(url, interval);
  // The first round has to succeed before the caller gets the object, so a database that cannot be
  // reached shows up here as an error.
  if (auto started = presence->start(); !started) {
    return fail(errorf("agent presence: %w", started.error()));
  }
  return std::unique_ptr<AgentPresence>(std::move(presence));
}

}  // namespace lf
