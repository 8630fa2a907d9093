#pragma once
// A thin RAII layer over libpq: Conn (one connection to a PostgreSQL server), Rows (the result of
// one statement) and Tx (one transaction). Every value travels as a bound parameter, never in
// the SQL text. A Conn is used by one thread at a time.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

struct pg_conn;
struct pg_result;

namespace lf::pg {

// One parameter of a statement: text, a number, or NULL, kept as the NUL-terminated text that
// libpq sends.
class Param {
 public:
  Param(std::nullptr_t) {}
  Param(std::string_view text) : text_(std::string(text)) {}
  Param(const std::string& text) : text_(text) {}
  Param(const char* text) {
    if (text != nullptr) {
      text_ = text;
    }
  }
  template <std::integral I>
  Param(I value) : text_(std::to_string(value)) {}

  const std::optional<std::string>& text() const { return text_; }

 private:
  std::optional<std::string> text_;  // nullopt: NULL
};

// The rows one statement returned; columns are numbered from 0, rows from 0.
class Rows {
 public:
  Rows() = default;
  explicit Rows(pg_result* res) : res_(res) {}
  Rows(Rows&& other) noexcept : res_(std::exchange(other.res_, nullptr)) {}
  Rows& operator=(Rows&& other) noexcept;
  ~Rows();

  int size() const;
  // NULL reads as "" and 0.
  std::string text(int row, int column) const;
  int64_t int64(int row, int column) const;
  bool isNull(int row, int column) const;
  // The command tag ("INSERT 0 1", "COMMIT", "ROLLBACK", ...).
  std::string command() const;
  // Rows changed by an INSERT, UPDATE or DELETE.
  int64_t affected() const;

 private:
  friend class Conn;
  pg_result* res_ = nullptr;
};

// A NOTIFY received on a connection that LISTENs.
struct Notification {
  std::string channel;
  std::string payload;
};

class Conn {
 public:
  // Connects with a libpq address ("postgres://user@host:port/db?…" or "host=… dbname=…").
  // The error carries libpq's message without the password.
  static Result<Conn> open(const std::string& url);

  Conn() = default;
  Conn(Conn&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Conn& operator=(Conn&& other) noexcept;
  ~Conn();

  // Runs one statement with its parameters ($1, $2, …) bound as text.
  Result<Rows> exec(std::string_view sql, std::initializer_list<Param> params = {});
  Result<Rows> exec(std::string_view sql, const std::vector<Param>& params);
  // Runs statements separated by semicolons, without parameters (a schema).
  Status script(std::string_view sql);

  // Waits up to `timeout` for one notification on a channel this connection LISTENs to;
  // nullopt when none came. Notifications that arrived during earlier statements come first.
  Result<std::optional<Notification>> nextNotification(std::chrono::milliseconds timeout);

  // False once the server closed the connection or it broke.
  bool healthy() const;

 private:
  explicit Conn(pg_conn* conn) : conn_(conn) {}
  Result<std::optional<Notification>> takeNotification();

  pg_conn* conn_ = nullptr;
};

// A transaction, rolled back on destruction unless committed.
class Tx {
 public:
  static Result<Tx> begin(Conn& conn);

  Tx(Tx&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  Status commit();

 private:
  explicit Tx(Conn* conn) : conn_(conn) {}

  Conn* conn_;  // null once committed or moved from
};

// The quoted form of a name (a channel, a table) for the few statements that take no
// parameters there, such as LISTEN: doubled quotes inside, quotes around.
std::string quoteName(std::string_view name);

}  // namespace lf::pg
