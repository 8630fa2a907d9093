#include "base/pg/pg.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <charconv>

#include "base/format.hpp"

namespace lf::pg {
namespace {

// libpq's messages end in a newline and may span lines; one line reads better in a log.
std::string oneLine(const char* message) {
  std::string out = message == nullptr ? "" : message;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
    out.pop_back();
  }
  for (char& c : out) {
    if (c == '\n') {
      c = ' ';
    }
  }
  return out;
}

// The statement's start, so a message says which one failed.
std::string sqlStart(std::string_view sql) {
  constexpr size_t kShown = 60;
  std::string out(sql.substr(0, kShown));
  for (char& c : out) {
    if (c == '\n') {
      c = ' ';
    }
  }
  return sql.size() > kShown ? out + "..." : out;
}

}  // namespace

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    PQclear(res_);
    res_ = std::exchange(other.res_, nullptr);
  }
  return *this;
}

Rows::~Rows() { PQclear(res_); }

int Rows::size() const { return res_ == nullptr ? 0 : PQntuples(res_); }

std::string Rows::text(int row, int column) const {
  if (isNull(row, column)) {
    return {};
  }
  return std::string(PQgetvalue(res_, row, column),
                     static_cast<size_t>(PQgetlength(res_, row, column)));
}

int64_t Rows::int64(int row, int column) const {
  if (isNull(row, column)) {
    return 0;
  }
  const char* text = PQgetvalue(res_, row, column);
  int64_t value = 0;
  std::from_chars(text, text + PQgetlength(res_, row, column), value);
  return value;
}

bool Rows::isNull(int row, int column) const {
  return res_ == nullptr || PQgetisnull(res_, row, column) != 0;
}

std::string Rows::command() const { return res_ == nullptr ? "" : PQcmdStatus(res_); }

int64_t Rows::affected() const {
  const char* text = res_ == nullptr ? "" : PQcmdTuples(res_);
  int64_t value = 0;
  std::from_chars(text, text + std::char_traits<char>::length(text), value);
  return value;
}

Result<Conn> Conn::open(const std::string& url) {
  PGconn* conn = PQconnectdb(url.c_str());
  if (conn == nullptr) {
    return fail("connect to PostgreSQL: out of memory");
  }
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string message = oneLine(PQerrorMessage(conn));
    PQfinish(conn);
    return fail("connect to PostgreSQL: " + message);
  }
  // Notices (such as "relation already exists, skipping") would go to standard error.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  return Conn(conn);
}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    PQfinish(conn_);
    conn_ = std::exchange(other.conn_, nullptr);
  }
  return *this;
}

Conn::~Conn() { PQfinish(conn_); }

Result<Rows> Conn::exec(std::string_view sql, std::initializer_list<Param> params) {
  return exec(sql, std::vector<Param>(params));
}

Result<Rows> Conn::exec(std::string_view sql, const std::vector<Param>& params) {
  if (conn_ == nullptr) {
    return fail("PostgreSQL connection is closed");
  }
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Param& p : params) {
    if (p.text() && p.text()->find('\0') != std::string::npos) {
      return fail(errorf("%s: a text parameter holds a NUL byte", sqlStart(sql)));
    }
    values.push_back(p.text() ? p.text()->c_str() : nullptr);
  }
  std::string text(sql);
  Rows rows(PQexecParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr,
                         values.data(), nullptr, nullptr, 0));
  ExecStatusType status = PQresultStatus(rows.res_);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return fail(errorf("%s: %s", sqlStart(sql), oneLine(PQerrorMessage(conn_))));
  }
  return rows;
}

Status Conn::script(std::string_view sql) {
  if (conn_ == nullptr) {
    return fail("PostgreSQL connection is closed");
  }
  std::string text(sql);
  Rows rows(PQexec(conn_, text.c_str()));
  ExecStatusType status = PQresultStatus(rows.res_);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return fail(errorf("%s: %s", sqlStart(sql), oneLine(PQerrorMessage(conn_))));
  }
  return {};
}

Result<std::optional<Notification>> Conn::takeNotification() {
  if (PQconsumeInput(conn_) == 0) {
    return fail("read from PostgreSQL: " + oneLine(PQerrorMessage(conn_)));
  }
  PGnotify* n = PQnotifies(conn_);
  if (n == nullptr) {
    return std::optional<Notification>();
  }
  Notification out{n->relname, n->extra == nullptr ? "" : n->extra};
  PQfreemem(n);
  return std::optional<Notification>(std::move(out));
}

Result<std::optional<Notification>> Conn::nextNotification(std::chrono::milliseconds timeout) {
  if (conn_ == nullptr) {
    return fail("PostgreSQL connection is closed");
  }
  auto first = takeNotification();
  if (!first || first->has_value()) {
    return first;
  }
  pollfd fd{.fd = PQsocket(conn_), .events = POLLIN, .revents = 0};
  int ready = ::poll(&fd, 1, static_cast<int>(timeout.count()));
  if (ready < 0) {
    return fail("wait for PostgreSQL: poll failed");
  }
  if (ready == 0) {
    return std::optional<Notification>();
  }
  return takeNotification();
}

bool Conn::healthy() const { return conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK; }

Result<Tx> Tx::begin(Conn& conn) {
  if (auto st = conn.script("BEGIN"); !st) {
    return fail(st.error());
  }
  return Tx(&conn);
}

Tx::~Tx() {
  if (conn_ != nullptr) {
    (void)conn_->script("ROLLBACK");
  }
}

Status Tx::commit() {
  Conn* conn = std::exchange(conn_, nullptr);
  auto done = conn->exec("COMMIT");
  if (!done) {
    return fail(done.error());
  }
  // A transaction in which a statement failed ends in a rollback that reports success.
  if (done->command() != "COMMIT") {
    return fail("transaction rolled back after an earlier failed statement");
  }
  return {};
}

std::string quoteName(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') {
      out += '"';
    }
  }
  return out + "\"";
}

}  // namespace lf::pg
