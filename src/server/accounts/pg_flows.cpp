/*
 * Turns the sign-in flow operations into SQL on tables the replicas share. openPgFlows builds the
 * pool with the setup script and wraps it in a PgFlows, whose methods go through run, which
 * borrows a connection for a single statement. Bounded entries are stored by put, which calls the
 * SQL function flow_put, while rate limiting goes through flow_allow; one-time steps rest on how
 * many rows a DELETE, UPDATE or INSERT touched. A database failure looks to callers like a refusal
 * or a missing entry. No transaction spans two run calls, so a change that must be atomic has to
 * fit in one statement or SQL function.
 */
#include "server/accounts/pg_flows.hpp"

#include "base/crypto.hpp"
#include "base/deadline_table.hpp"
#include "base/format.hpp"
#include "base/json/codec.hpp"
#include "base/log.hpp"

namespace lf {

namespace {

// Connections in this replica's pool. A call that makes two statements borrows twice, and the two
// may run on different connections.
constexpr size_t kPoolSize = 4;
// The advisory lock under which replicas create the tables one after the other, and the first
// half of the key under which a table's additions run one at a time.
constexpr int64_t kSchemaLockKey = 0x6c66666c6f;  // "lfflo"
// Used in the two-key form of the advisory lock, with the table number as second key, so puts to
// different tables do not wait for each other. PostgreSQL keeps the one-key and two-key forms
// apart, so this cannot collide with kSchemaLockKey. flow_allow takes the same lock before calling
// flow_put; a session may take a lock it already holds.
constexpr int kPutLockKey = 0x6c66;

// Every table with deadlines lives in flow_entries, told apart by `tbl` (a FlowTable): the key,
// its owner, when it ends (microseconds since the epoch), what it holds, a count of tries or
// wrong codes, and the limiter's accepted attempts.
//
// flow_put adds or replaces one entry within its table's bounds, dropping first a few expired
// entries, then the owner's soonest-ending one when the owner is at its bound, then (when the
// table may push out) the table's soonest-ending one; it gives the keys that went as rows,
// and a last row with a NULL key when the entry was stored.
//
// flow_allow is the limiter's attempt: it drops a few expired keys, then accepts and records
// the attempt when fewer than the limit of the key's attempts are inside the window. The key's
// row is locked for the check, so attempts on several replicas at once are counted one by one.
constexpr std::string_view kSchema = R"sql(
BEGIN;
SELECT pg_advisory_xact_lock(%d);
CREATE TABLE IF NOT EXISTS flow_entries (
  tbl INTEGER NOT NULL, k TEXT NOT NULL, owner TEXT NOT NULL, ends BIGINT NOT NULL,
  data TEXT NOT NULL DEFAULT '', n BIGINT NOT NULL DEFAULT 0, times BIGINT[],
  PRIMARY KEY (tbl, k));
CREATE INDEX IF NOT EXISTS flow_entries_ends ON flow_entries (tbl, ends);
CREATE INDEX IF NOT EXISTS flow_entries_owner ON flow_entries (tbl, owner, ends);
CREATE TABLE IF NOT EXISTS flow_totp (user_id TEXT PRIMARY KEY, step BIGINT NOT NULL);
CREATE TABLE IF NOT EXISTS flow_oidc_docs (
  idp_id TEXT PRIMARY KEY, auth TEXT NOT NULL, token TEXT NOT NULL, userinfo TEXT NOT NULL,
  fetched BIGINT NOT NULL, failure TEXT NOT NULL);
CREATE OR REPLACE FUNCTION flow_put(p_tbl INTEGER, p_k TEXT, p_owner TEXT, p_ends BIGINT,
    p_data TEXT, p_times BIGINT[], p_now BIGINT, p_total BIGINT, p_per_owner BIGINT,
    p_evict BOOLEAN, p_sweep INTEGER)
RETURNS TABLE (gone TEXT) LANGUAGE plpgsql AS $$
DECLARE victim TEXT;
BEGIN
  PERFORM pg_advisory_xact_lock(%d, p_tbl);
  RETURN QUERY WITH swept AS (DELETE FROM flow_entries WHERE ctid = ANY(ARRAY(
    SELECT ctid FROM flow_entries WHERE tbl = p_tbl AND ends <= p_now
    ORDER BY ends, k COLLATE "C" LIMIT p_sweep)) RETURNING k) SELECT k FROM swept;
  DELETE FROM flow_entries WHERE tbl = p_tbl AND k = p_k;
  IF p_per_owner > 0 AND (SELECT count(*) FROM flow_entries
                          WHERE tbl = p_tbl AND owner = p_owner) >= p_per_owner THEN
    DELETE FROM flow_entries WHERE tbl = p_tbl AND k = (
      SELECT k FROM flow_entries WHERE tbl = p_tbl AND owner = p_owner
      ORDER BY ends, k COLLATE "C" LIMIT 1) RETURNING k INTO victim;
    gone := victim;
    RETURN NEXT;
  END IF;
  IF (SELECT count(*) FROM (SELECT 1 FROM flow_entries WHERE tbl = p_tbl LIMIT p_total) s)
      >= p_total THEN
    IF NOT p_evict THEN
      RETURN;
    END IF;
    DELETE FROM flow_entries WHERE tbl = p_tbl AND k = (
      SELECT k FROM flow_entries WHERE tbl = p_tbl ORDER BY ends, k COLLATE "C" LIMIT 1)
      RETURNING k INTO victim;
    gone := victim;
    RETURN NEXT;
  END IF;
  INSERT INTO flow_entries (tbl, k, owner, ends, data, times)
    VALUES (p_tbl, p_k, p_owner, p_ends, p_data, p_times);
  gone := NULL;
  RETURN NEXT;
END $$;
CREATE OR REPLACE FUNCTION flow_allow(p_tbl INTEGER, p_k TEXT, p_owner TEXT, p_limit BIGINT,
    p_window BIGINT, p_now BIGINT, p_total BIGINT, p_per_owner BIGINT, p_sweep INTEGER)
RETURNS BOOLEAN LANGUAGE plpgsql AS $$
DECLARE kept BIGINT[];
BEGIN
  DELETE FROM flow_entries WHERE ctid = ANY(ARRAY(
    SELECT ctid FROM flow_entries WHERE tbl = p_tbl AND ends <= p_now
    ORDER BY ends LIMIT p_sweep));
  FOR attempt IN 1..2 LOOP
    SELECT ARRAY(SELECT t FROM unnest(times) t WHERE p_now - t < p_window) INTO kept
      FROM flow_entries WHERE tbl = p_tbl AND k = p_k AND ends > p_now FOR UPDATE;
    IF FOUND THEN
      IF cardinality(kept) >= p_limit THEN
        RETURN FALSE;
      END IF;
      UPDATE flow_entries SET times = kept || p_now, ends = p_now + p_window
        WHERE tbl = p_tbl AND k = p_k;
      RETURN TRUE;
    END IF;
    IF p_limit <= 0 THEN
      RETURN FALSE;
    END IF;
    -- A new key: added under the table's lock, after a last look for one added meanwhile.
    PERFORM pg_advisory_xact_lock(%d, p_tbl);
    IF attempt = 1 THEN
      CONTINUE;
    END IF;
    RETURN EXISTS (SELECT 1 FROM flow_put(p_tbl, p_k, p_owner, p_now + p_window, '',
                                          ARRAY[p_now], p_now, p_total, p_per_owner, TRUE, 0) g
                   WHERE g.gone IS NULL);
  END LOOP;
  RETURN FALSE;
END $$;
COMMIT;
)sql";

// How many expired entries one change may remove, taken from DeadlineTable. The cap keeps a single
// put or attempt from paying for a large backlog.
constexpr int64_t kSweep = DeadlineTable<bool, Time>::kSweepSteps;

// Deadlines as microseconds since the epoch: fine enough, and in range for every time.
int64_t micros(Time t) { return t.unixSeconds() * 1'000'000 + t.nanos() / 1000; }

// The number is stored in the tbl column and outlives the process, so renumbering FlowTable would
// make existing rows belong to another table.
int tableNumber(FlowTable t) { return static_cast<int>(t); }

// The fields are stored by position, with no names, so the order here must match the one
// decodeState reads.
std::string encodeState(const OAuthState& s) {
  return json::encode(std::vector<std::string>{s.IdPID, s.Verifier, s.Return, s.Browser});
}

// Anything other than exactly four strings gives nothing. If a field is added, states stored by a
// replica still writing four are refused, and those sign-ins have to start again.
std::optional<OAuthState> decodeState(const std::string& data) {
  std::vector<std::string> parts;
  json::Decoder decoder;
  if (!decoder.decode(data, parts) || parts.size() != 4) {
    return std::nullopt;
  }
  return OAuthState{parts[0], parts[1], parts[2], parts[3]};
}

}  // namespace

// The three keys fill the script's %d marks in order: the schema lock, then the lock in flow_put,
// then the one in flow_allow. Another percent sign in the script would also be read by format. The
// script can run on every start, since it creates tables only if absent and replaces the
// functions.
Result<std::unique_ptr<FlowState>> openPgFlows(const std::string& url) {
  auto pool =
      pg::ConnPool::open(url, kPoolSize, format(kSchema, kSchemaLockKey, kPutLockKey, kPutLockKey));
  if (!pool) {
    return fail(errorf("sign-in flow tables: %w", pool.error()));
  }
  return std::unique_ptr<FlowState>(std::make_unique<PgFlows>(std::move(*pool)));
}

// No value means that the statement failed; a value with zero rows means that it ran and returned
// none. Callers that need the difference must test the optional before the size.
std::optional<pg::Rows> PgFlows::run(std::string_view sql,
                                     const std::vector<pg::Param>& params) const {
  auto conn = pool_->borrow();
  if (!conn) {
    logf("sign-in state: %v", conn.error());
    return std::nullopt;
  }
  auto rows = (*conn)->exec(sql, params);
  if (!rows) {
    logf("sign-in state: %v", rows.error());
    return std::nullopt;
  }
  return std::move(*rows);
}

// An entry already under the key is deleted before the bounds are counted, so replacing it does
// not use up a second place. The new row starts with n at 0, which also resets its count of tries.
bool PgFlows::put(FlowTable table, const std::string& key, std::string_view owner, Time ends,
                  Time now, const std::string& data, std::vector<std::string>* dropped) {
  FlowBounds b = flowBounds(table);
  auto rows = run("SELECT gone FROM flow_put($1, $2, $3, $4, $5, NULL, $6, $7, $8, $9, $10)",
                  {tableNumber(table), key, owner, micros(ends), data, micros(now),
                   static_cast<int64_t>(b.total), static_cast<int64_t>(b.perOwner),
                   b.evictWhenFull ? "true" : "false", kSweep});
  if (!rows) {
    return false;
  }
  // Rows with a key are entries that went, and the NULL row is the sign of success. With the owner
  // at its bound the rows may be "old", NULL: "old" goes to dropped and the result is true. A full
  // table that may not push out gives no NULL row, yet expired keys swept on the way are still
  // reported.
  bool stored = false;
  for (int r = 0; r < rows->size(); ++r) {
    if (rows->isNull(r, 0)) {
      stored = true;
    } else if (dropped != nullptr) {
      dropped->push_back(rows->text(r, 0));
    }
  }
  return stored;
}

// The user id is stored twice: as owner, for the per-owner bound and forgetUser, and as data,
// which ticketUser reads back. A refused put is not reported; the ticket is then simply unknown.
void PgFlows::putTicket(const std::string& ticket, const std::string& userID, Time ends, Time now) {
  put(FlowTable::Tickets, ticket, userID, ends, now, userID);
}

std::optional<std::string> PgFlows::ticketUser(const std::string& ticket, Time now) {
  auto rows = run("SELECT data FROM flow_entries WHERE tbl = $1 AND k = $2 AND ends > $3",
                  {tableNumber(FlowTable::Tickets), ticket, micros(now)});
  if (!rows || rows->size() == 0) {
    return std::nullopt;
  }
  return rows->text(0, 0);
}

// The count is raised and read in one statement, so wrong codes arriving together each get their
// own number. With a limit of 5, the fifth returns n = 5 and ends the ticket.
void PgFlows::wrongTicketCode(const std::string& ticket, int64_t limit, Time now) {
  auto rows =
      run("UPDATE flow_entries SET n = n + 1 WHERE tbl = $1 AND k = $2 AND ends > $3 RETURNING n",
          {tableNumber(FlowTable::Tickets), ticket, micros(now)});
  if (rows && rows->size() == 1 && rows->int64(0, 0) >= limit) {
    endTicket(ticket);
  }
}

// True for just one of several callers, because only one DELETE can remove the row. postLoginTOTP
// relies on this to start a single session per ticket. The deadline is not checked here.
bool PgFlows::endTicket(const std::string& ticket) {
  auto rows = run("DELETE FROM flow_entries WHERE tbl = $1 AND k = $2",
                  {tableNumber(FlowTable::Tickets), ticket});
  return rows && rows->affected() == 1;
}

// The digest is the key and no data is needed. The caller's list receives the digests removed by
// this put, both expired ones and those pushed out by a bound.
void PgFlows::putSessionEnd(const std::string& digest, const std::string& userID, Time ends,
                            Time now, std::vector<std::string>& ended) {
  put(FlowTable::SessionEnds, digest, userID, ends, now, "", &ended);
}

void PgFlows::dropSessionEnd(const std::string& digest) {
  run("DELETE FROM flow_entries WHERE tbl = $1 AND k = $2",
      {tableNumber(FlowTable::SessionEnds), digest});
}

// Works by owner, which putTicket and putSessionEnd set to the user id. Limiter entries stay, so
// attempts already made still count against the user.
void PgFlows::forgetUser(std::string_view userID) {
  run("DELETE FROM flow_entries WHERE tbl IN ($1, $2) AND owner = $3",
      {tableNumber(FlowTable::SessionEnds), tableNumber(FlowTable::Tickets), userID});
}

// A row comes back only when the step is the user's first or later than the stored one. With 100
// stored, 99 and 100 are refused and 101 is accepted and becomes the new floor. A failed statement
// also refuses the code.
bool PgFlows::useTotpStep(const std::string& userID, int64_t step) {
  auto rows =
      run("INSERT INTO flow_totp AS t (user_id, step) VALUES ($1, $2) ON CONFLICT (user_id) DO "
          "UPDATE SET step = EXCLUDED.step WHERE t.step < EXCLUDED.step RETURNING 1",
          {userID, step});
  return rows && rows->size() == 1;
}

// Without a stored step the next code is accepted whatever its step. The two-factor handlers call
// this once a change of the secret's state is saved.
void PgFlows::clearLastTotpStep(const std::string& userID) {
  run("DELETE FROM flow_totp WHERE user_id = $1", {userID});
}

bool PgFlows::putVisitorCode(const std::string& key, std::string_view owner, VisitorCode code,
                             Time ends, Time now) {
  return put(FlowTable::VisitorCodes, key, owner, ends, now, code.Hash);
}

// The try is counted before the hash is compared, so the right code spends one too and parallel
// guesses cannot pass the limit. With maxTries 5, n goes from 0 to 5 over five calls, and the
// sixth matches no row.
bool PgFlows::tryVisitorCode(const std::string& key, std::string_view hash, int64_t maxTries,
                             Time now) {
  int table = tableNumber(FlowTable::VisitorCodes);
  auto tried =
      run("UPDATE flow_entries SET n = n + 1 WHERE tbl = $1 AND k = $2 AND ends > $3 AND n < $4 "
          "RETURNING data",
          {table, key, micros(now), maxTries});
  if (!tried || tried->size() != 1 || !constantTimeEquals(hash, tried->text(0, 0))) {
    return false;
  }
  // Used up here: of two replicas checking the same code at once, one deletes it.
  auto taken = run("DELETE FROM flow_entries WHERE tbl = $1 AND k = $2 AND data = $3",
                   {table, key, tried->text(0, 0)});
  return taken && taken->affected() == 1;
}

// The stored microseconds are multiplied by 1000 to give nanoseconds, so a time read back has lost
// anything finer than a microsecond.
std::optional<OidcDoc> PgFlows::oidcDoc(const std::string& idpID) {
  auto rows =
      run("SELECT auth, token, userinfo, fetched, failure FROM flow_oidc_docs WHERE idp_id = $1",
          {idpID});
  if (!rows || rows->size() == 0) {
    return std::nullopt;
  }
  return OidcDoc{.Auth = rows->text(0, 0),
                 .Token = rows->text(0, 1),
                 .UserInfo = rows->text(0, 2),
                 .Fetched = Time::fromUnixNanos(rows->int64(0, 3) * 1000),
                 .Failure = rows->text(0, 4)};
}

// These documents have no deadline or bound: a row stays until it is replaced or dropped, and its
// age is left to the reader of Fetched.
void PgFlows::putOidcDoc(const std::string& idpID, OidcDoc doc) {
  run("INSERT INTO flow_oidc_docs (idp_id, auth, token, userinfo, fetched, failure) "
      "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (idp_id) DO UPDATE SET "
      "auth = EXCLUDED.auth, token = EXCLUDED.token, userinfo = EXCLUDED.userinfo, "
      "fetched = EXCLUDED.fetched, failure = EXCLUDED.failure",
      {idpID, doc.Auth, doc.Token, doc.UserInfo, micros(doc.Fetched), doc.Failure});
}

void PgFlows::dropOidcDoc(const std::string& idpID) {
  run("DELETE FROM flow_oidc_docs WHERE idp_id = $1", {idpID});
}

bool PgFlows::putOAuthState(const std::string& key, std::string_view owner, OAuthState s, Time ends,
                            Time now) {
  return put(FlowTable::OAuthStates, key, owner, ends, now, encodeState(s));
}

// The row is deleted whether or not it has expired, and the deadline is checked afterwards on the
// returned value. A state is therefore spent by the first take, even a late one.
std::optional<OAuthState> PgFlows::takeOAuthState(const std::string& key, Time now) {
  auto rows = run("DELETE FROM flow_entries WHERE tbl = $1 AND k = $2 RETURNING ends, data",
                  {tableNumber(FlowTable::OAuthStates), key});
  if (!rows || rows->size() != 1 || rows->int64(0, 0) <= micros(now)) {
    return std::nullopt;
  }
  return decodeState(rows->text(0, 1));
}

// The window is turned from milliseconds into the microseconds of the stored times: five minutes
// is 300,000 ms, passed as 300,000,000. Refused attempts are not recorded, so they do not prolong
// the wait. PostgreSQL writes a true boolean as "t"; a database failure counts as a refusal.
bool PgFlows::allow(const std::string& key, size_t limit, std::chrono::milliseconds window,
                    std::string_view owner) {
  FlowBounds b = flowBounds(FlowTable::Limiter);
  auto rows = run("SELECT flow_allow($1, $2, $3, $4, $5, $6, $7, $8, $9)",
                  {tableNumber(FlowTable::Limiter), key, owner, static_cast<int64_t>(limit),
                   static_cast<int64_t>(window.count()) * 1000, micros(Time::now()),
                   static_cast<int64_t>(b.total), static_cast<int64_t>(b.perOwner), kSweep});
  return rows && rows->size() == 1 && rows->text(0, 0) == "t";
}

// Expired entries that no sweep has reached yet are counted too, and 0 may also mean that the
// query failed.
size_t PgFlows::count(FlowTable table, std::optional<std::string_view> owner) const {
  auto rows = owner ? run("SELECT count(*) FROM flow_entries WHERE tbl = $1 AND owner = $2",
                          {tableNumber(table), *owner})
                    : run("SELECT count(*) FROM flow_entries WHERE tbl = $1", {tableNumber(table)});
  return rows ? static_cast<size_t>(rows->int64(0, 0)) : 0;
}

}  // namespace lf
