/*
 * Runs a query whose arguments come as a list, and steps statements to their end for both forms of
 * the query call; the first error ends the work and is returned, after any rows already handed
 * out.
 */
#include "server/store/table_query.hpp"

namespace lf {

Status eachRowOf(DB& db, std::string_view sql, std::span<const SqlArg> args,
                 const std::function<void(const sqlite::Stmt&)>& row) {
  auto conn = db.sql().acquire();
  if (!conn) {
    return fail(conn.error());
  }
  auto stmt = (*conn)->prepare(sql);
  if (!stmt) {
    return fail(stmt.error());
  }
  int index = 0;
  for (const SqlArg& arg : args) {
    // SQLite numbers parameters from 1, so the index is raised before binding: of the arguments 7
    // and "a", 7 goes to parameter 1 and "a" to 2.
    ++index;
    Status bound = std::holds_alternative<int64_t>(arg)
                       ? stmt->bind(index, std::get<int64_t>(arg))
                       : stmt->bind(index, std::string_view(std::get<std::string>(arg)));
    if (!bound) {
      return bound;
    }
  }
  return stepRows(*stmt, row);
}

Status stepRows(sqlite::Stmt& stmt, const std::function<void(const sqlite::Stmt&)>& row) {
  for (;;) {
    auto more = stmt.step();
    if (!more) {
      return fail(more.error());
    }
    if (!*more) {
      return {};
    }
    row(stmt);
  }
}

}  // namespace lf
