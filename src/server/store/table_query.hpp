#pragma once
// One read of the log, traffic or other directly queried tables: a connection borrowed from the
// store's pool for the duration of the query, every argument a bound parameter. Takes no lock
// of the server; safe from any thread.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error.hpp"
#include "base/sqlite/sqlite.hpp"
#include "server/store/db.hpp"

namespace lf {

// Steps the bound statement to its end, handing every row to `row`.
Status stepRows(sqlite::Stmt& stmt, const std::function<void(const sqlite::Stmt&)>& row);

// Runs the query with the arguments bound in order and hands every row to `row`.
template <class... A>
Status eachRow(DB& db, std::string_view sql, const std::function<void(const sqlite::Stmt&)>& row,
               A&&... args) {
  auto conn = db.sql().acquire();
  if (!conn) {
    return fail(conn.error());
  }
  auto stmt = (*conn)->prepare(sql);
  if (!stmt) {
    return fail(stmt.error());
  }
  if (auto bound = stmt->bindAll(std::forward<A>(args)...); !bound) {
    return bound;
  }
  return stepRows(*stmt, row);
}

// A parameter of a query whose text is put together from fixed parts at run time.
using SqlArg = std::variant<int64_t, std::string>;

// The same with the parameters in a list, bound in order.
Status eachRowOf(DB& db, std::string_view sql, std::span<const SqlArg> args,
                 const std::function<void(const sqlite::Stmt&)>& row);

}  // namespace lf
