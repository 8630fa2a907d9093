/*
 * Reads and writes single integers that the meta table keeps as decimal text, one row per key.
 * Both functions run on the caller's connection and begin no transaction, so a write belongs to
 * whichever one the caller has open.
 */
#include "server/store/meta_rows.hpp"

#include <charconv>
#include <string>

namespace lf {

Result<int64_t> metaNumber(sqlite::Conn& conn, std::string_view key) {
  auto q = conn.prepare("SELECT v FROM meta WHERE k = ?");
  if (!q) {
    return fail(q.error());
  }
  if (auto bound = q->bindAll(key); !bound) {
    return fail(bound.error());
  }
  auto has = q->step();
  if (!has) {
    return fail(has.error());
  }
  int64_t v = 0;
  if (*has) {
    std::string text = q->text(0);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must parse: "12x" leaves 12 in v but stops before the end, so v has to be
    // reset; a number beyond 64 bits sets ec.
    if (ec != std::errc() || end != text.data() + text.size()) {
      v = 0;
    }
  }
  return v;
}

Status setMeta(sqlite::Conn& conn, std::string_view key, int64_t value) {
  // Every commit writes the revision, so the statement is kept with the connection.
  auto meta = conn.cached(
      "INSERT INTO meta (k, v) VALUES (?, ?) ON CONFLICT (k) DO UPDATE SET v = excluded.v");
  if (!meta) {
    return fail(meta.error());
  }
  if (auto st = (*meta)->bindAll(key, std::to_string(value)); !st) {
    return st;
  }
  return (*meta)->run();
}

}  // namespace lf
