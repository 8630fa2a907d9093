#pragma once
// The tests' own connection to the server's database file, for reading what the server stored
// and changing it behind the server's back. Failures throw, so the test fails where the file
// did not answer. A connection is for one thread at a time.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/sqlite.hpp"

namespace lf {
class Server;
}

namespace lf::test {

// Opens the data directory's configuration file, waiting out the server's locks for five
// seconds.
sqlite::Conn openDisk(const std::string& dir);
// The same for the events file: the log, traffic, alert and DMARC tables.
sqlite::Conn openEvents(const std::string& dir);
// The server's own connections to the events file, for a test that must take them all.
sqlite::Pool& eventConnections(Server& srv);
// Runs a batch of statements separated by semicolons.
void exec(sqlite::Conn& conn, std::string_view sql);
// Runs the query and hands every row to `row`, in order.
void forEachRow(sqlite::Conn& conn, std::string_view sql,
                const std::function<void(const sqlite::Stmt&)>& row);
// The first column of every row of the query, as text.
std::vector<std::string> column(sqlite::Conn& conn, std::string_view sql);
// The stored JSON of one entity, or nothing when there is no such row.
std::optional<std::string> rowData(sqlite::Conn& conn, std::string_view kind, std::string_view id);

}  // namespace lf::test
