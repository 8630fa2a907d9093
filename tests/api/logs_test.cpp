// Access and audit logs through the API against the real server: what an edge's batch stores
// and drops, hostile batches, the filters and paging of the organization's listing (search
// texts matched literally), the server-wide audit, and the retention purge of housekeeping.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "api/backends.hpp"
#include "api/fixtures.hpp"
#include "base/crypto.hpp"
#include "base/format.hpp"
#include "server/store/log_queries.hpp"
#include "server/telemetry/logs.hpp"

namespace lf::test {
namespace {

using namespace std::chrono_literals;

// Two edges; the first serves a mapping of each organization and a mail relay, the second a
// mapping of the default organization.
struct LogNet : OnBackend, TwoOrgs {
  model::Edge edge = makeEdge("edge-a");
  model::Edge far = makeEdge("edge-b");
  std::string a = newID(), b = newID(), c = newID(), relay = newID();

  // Base classes are built in the order they are listed, so OnBackend's backend exists before the
  // server asks it for options. They are destroyed in reverse, so the server goes before its
  // backend.
  explicit LogNet(BackendKind kind)
      : OnBackend{Backend(kind)}, TwoOrgs{TestServer(backend.options())} {
    changeState(ts, [&](state& st) {
      st.Edges.insert(st.Edges.end(), {edge, far});
      st.Mappings.push_back(mapping(a, org, edge.ID));
      st.Mappings.push_back(mapping(b, other, edge.ID));
      // The organization matches here but the edge does not. A batch sent with edge-a's token must
      // lose this entry, which shows that the edge decides and not the organization.
      st.Mappings.push_back(mapping(c, org, far.ID));
      model::MailEgress r;
      r.ID = relay;
      r.OrgID = org;
      r.Name = "mail";
      r.EdgeID = edge.ID;
      st.MailEgress.push_back(r);
    });
  }

  static model::Edge makeEdge(const std::string& name) {
    model::Edge e;
    e.ID = newID();
    e.Name = name;
    e.Token = randHex(24);
    return e;
  }
  static model::Mapping mapping(const std::string& id, const std::string& orgID,
                                const std::string& edgeID) {
    model::Mapping m;
    m.ID = id;
    m.OrgID = orgID;
    m.Name = "web " + id;
    m.EdgeID = edgeID;
    return m;
  }

  // An empty token stands for edge-a's own, so the tables of cases below can leave it blank for a
  // valid sender. It therefore cannot express a request with an empty token.
  Reply postLogs(const std::string& body, const std::string& token = "") {
    return ts.call("POST", "/edge/logs", body, bearerOf(token.empty() ? edge.Token : token));
  }
  // "mapping org_id" of every stored access row, oldest first.
  std::vector<std::string> stored() {
    return backend.column(ts, "SELECT mapping || ' ' || org_id FROM access_log ORDER BY id");
  }
  // A status other than 200 marks the test as failed but does not stop it; the body is still
  // parsed and returned. Tests that need the status or a header call the server directly instead.
  json::Value logs(const std::string& query, const std::string& orgID = "") {
    Reply r = ts.call("GET", path("/logs?" + query, orgID), "", admin);
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    return r.json();
  }
};

// The fixture holds nothing. Each test builds its own network from GetParam(), so no rows carry
// over from one test to the next.
struct Logs : ::testing::TestWithParam<BackendKind> {};

// One entry of the mapping with a visitor address unless `more` gives one.
std::string entry(const std::string& mapping, const std::string& more = "") {
  std::string out = R"({"mapping":")" + mapping + "\"";
  if (more.find("\"remote\"") == std::string::npos) {
    out += R"(,"remote":"198.51.100.4:5000")";
  }
  return out + (more.empty() ? "" : "," + more) + "}";
}

std::string batch(const std::vector<std::string>& entries) {
  std::string out = "[";
  for (const std::string& e : entries) {
    // The size is 1 while only the bracket is there, so the first entry gets no comma. An empty
    // list gives "[]".
    out += (out.size() > 1 ? "," : "") + e;
  }
  return out + "]";
}

// The values of one key of every entry of a listing, in order.
std::vector<std::string> values(const json::Value& list, std::string_view key) {
  std::vector<std::string> out;
  if (!list.is_array()) {
    // Records a failure and returns no values, because as_array() on anything else would throw and
    // hide what the server actually sent.
    ADD_FAILURE() << "not a list: " << boost::json::serialize(list);
    return out;
  }
  for (const auto& e : list.as_array()) {
    // A missing key yields an empty text, so the result keeps one value per entry and positions
    // still line up. Numbers come back as their JSON text, for example id 12 as "12", which can go
    // straight into a before parameter.
    const auto* v = e.as_object().if_contains(key);
    out.push_back(v == nullptr     ? ""
                  : v->is_string() ? std::string(v->as_string())
                                   : boost::json::serialize(*v));
  }
  return out;
}

TEST_P(Logs, EdgeBatchKeepsEntriesOfItsOwnMappingsAndRelays) {
  LogNet n(GetParam());
  // Five entries go in and three stay, yet the answer is a plain 200: an entry that is not the
  // edge's own is dropped without failing the others. The relay's id travels in the same "mapping"
  // field as a mapping's.
  Reply r =
      n.postLogs(batch({entry(n.a, R"("orgId":")" + n.other + R"(")"), entry(n.c),
                        entry("0000000000ff"), entry(n.b), entry(n.relay, R"("result":"mail")")}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kOKBody);
  EXPECT_EQ(n.stored(), (std::vector<std::string>{n.a + " " + n.org, n.b + " " + n.other,
                                                  n.relay + " " + n.org}))
      << "the other edge's mapping and the unknown id are dropped; the organization is the "
         "mapping's, whatever the entry claims";
}

TEST_P(Logs, EntryTimesAreKeptOrSetAtInsertion) {
  LogNet n(GetParam());
  // A day old: inside the log's retention, whenever the server's housekeeping runs.
  const Time given = Time::fromUnixMillis((Time::now().unixMillis() / 1000 - 86400) * 1000 + 250);
  // The time is cut to a whole second and then given 250 ms, so its fraction is known and must
  // survive the trip through text. With a clock at 1700000000987 it becomes 1699913600250.
  const std::string givenText = given.rfc3339();
  // The two clock readings enclose the request, so the entry sent without a time must be stored
  // with one between them, both ends included.
  int64_t before = Time::now().unixMillis();
  ASSERT_EQ(n.postLogs(batch({entry(n.a), entry(n.a, R"("time":")" + givenText + R"(")")})).status,
            200);
  int64_t after = Time::now().unixMillis();
  // This local ts holds the stored times as text and is not the server, which is n.ts here.
  std::vector<std::string> ts = n.backend.column(n.ts, "SELECT ts FROM access_log ORDER BY id");
  ASSERT_EQ(ts.size(), 2u);
  EXPECT_GE(std::stoll(ts[0]), before);
  EXPECT_LE(std::stoll(ts[0]), after);
  EXPECT_EQ(ts[1], std::to_string(given.unixMillis()));
  // The entry that comes first is a day older by its time but was inserted second, so the listing
  // follows the row ids and not the entries' times.
  EXPECT_EQ(values(n.logs(""), "time").front(), givenText) << "newest first";
}

TEST_P(Logs, HostileBatchesStoreNothing) {
  LogNet n(GetParam());
  // 10001 empty objects make a body of only 30004 bytes, far below 1 MiB, so its size cannot be
  // the reason for the refusal.
  std::string many = "[";
  for (int i = 0; i < 10001; ++i) {
    many += i == 0 ? "{}" : ",{}";
  }
  many += "]";
  struct Case {
    std::string name, body, token;
    long status;
    std::string error;
  };
  // Both token cases carry an entry that would be stored for edge-a, so only the token can cause
  // the 401. The second token has the same form as a real one and gets the same answer. Rows with
  // an empty token are sent as edge-a and fail on their body.
  const std::vector<Case> cases = {
      {"unknown token", batch({entry(n.a)}), "nope", 401, "Bad edge token"},
      {"site-like token of no edge", batch({entry(n.a)}), randHex(24), 401, "Bad edge token"},
      {"not a list", entry(n.a), "", 400, "Invalid request body"},
      {"not JSON", "[{\"mapping\":", "", 400, "Invalid request body"},
      {"a number for a text", batch({entry(n.a, R"("path":7)")}), "", 400, "Invalid request body"},
      {"a text for a number", batch({entry(n.a, R"("status":"404")")}), "", 400,
       "Invalid request body"},
      {"a time that is no time", batch({entry(n.a, R"("time":"yesterday")")}), "", 400,
       "Invalid request body"},
      {"a list of numbers", "[1,2,3]", "", 400, "Invalid request body"},
      {"over 1 MiB", batch({entry(n.a, R"("path":")" + std::string(1 << 20, 'x') + "\"")}), "", 400,
       "Invalid request body"},
      {"too many entries", many, "", 400, "Invalid request body"},
  };
  for (const Case& c : cases) {
    Reply r = n.postLogs(c.body, c.token);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, errorBody(c.error)) << c.name;
  }
  // All cases ran against one server, so this single check covers them together, including the
  // good entries sent with wrong tokens.
  EXPECT_TRUE(n.stored().empty());
}

TEST_P(Logs, LargeBatchesAndLongTextsAreStoredWithinLimits) {
  LogNet n(GetParam());
  // Close to the 1 MiB body limit: every entry is stored.
  std::vector<std::string> entries(3500, entry(n.a, R"("path":"/)" + std::string(200, 'p') + "\""));
  std::string body = batch(entries);
  // These two bounds keep the test meaningful if ids or the entry helper change length: the body
  // must stay below the limit to be accepted, and near enough to it to prove something.
  ASSERT_LT(body.size(), size_t{1} << 20);
  ASSERT_GT(body.size(), size_t{900'000});
  EXPECT_EQ(n.postLogs(body).status, 200);
  EXPECT_EQ(n.stored().size(), 3500u);

  // Each text is 200,002 bytes, ending in a two-byte character. Four of them make 800,008 bytes,
  // still under the body limit, so the batch is accepted and the texts have to be shortened.
  std::string huge = std::string(200'000, 'h') + "\xc3\xa9";
  ASSERT_EQ(
      n.postLogs(batch({entry(n.a, R"("host":")" + huge + R"(","path":")" + huge + R"(","user":")" +
                                       huge + R"(","result":")" + huge + "\"")}))
          .status,
      200);
  // The long entry is kept with its texts cut to 512, 4096, 512 and 64 characters. Taking the
  // highest id picks it out from the 3500 rows stored before it.
  EXPECT_EQ(
      n.backend.column(n.ts,
                       "SELECT length(host) || ' ' || length(path) || ' ' || length(usr) || ' ' "
                       "|| length(result) FROM access_log ORDER BY id DESC LIMIT 1"),
      std::vector<std::string>{"512 4096 512 64"});
}

// Rows for the filters: each names itself in "result".
struct Filtered : LogNet {
  // The rows are chosen so that a wrong match shows. "/500" would match "50%" if the percent sign
  // were a wildcard, and "/axb" would match "a_b" if the underscore were one. The last row repeats
  // the path and status of "denied" in the other organization, so a leak between organizations
  // would appear as "other-org". The doubled backslash is JSON's escape for a single one.
  explicit Filtered(BackendKind kind) : LogNet(kind) {
    std::vector<std::string> entries = {
        entry(a, R"("status":200,"host":"shop.example.com","path":"/500","result":"allowed")"),
        entry(a, R"("status":301,"host":"Example.COM","path":"/a_b","result":"bypass")"),
        entry(a, R"("status":404,"path":"/50%25off","result":"denied")"),
        entry(a, R"("status":499,"path":"/axb","result":"denied-too")"),
        entry(a, R"("status":500,"path":"/it's","user":"o'brien","result":"no-target")"),
        entry(relay, R"("remote":"203.0.113.9:25","path":"/back\\slash","result":"mail")"),
        entry(b, R"("status":404,"path":"/50%25off","result":"other-org")"),
    };
    // A constructor cannot use ASSERT_EQ, which returns from the function, so a failed insert is
    // only recorded here and the test goes on.
    EXPECT_EQ(postLogs(batch(entries)).status, 200);
  }
};

TEST_P(Logs, AccessListingFilters) {
  Filtered f(GetParam());
  struct Case {
    std::string query;
    std::vector<std::string> results;  // newest first
  };
  // The queries are URL-encoded, so q=50%25 searches for "50%". A status filter is a single class
  // digit: 4 finds 404 and 499, while 404 and 6 are ignored and list everything. Search texts are
  // trimmed and matched without regard to case in host, path, user and remote address. Several
  // filters narrow together: "50" is in two paths, and result=allowed leaves one. Another
  // organization's mapping id finds nothing.
  const std::vector<Case> cases = {
      {"", {"mail", "no-target", "denied-too", "denied", "bypass", "allowed"}},
      {"status=4", {"denied-too", "denied"}},
      {"status=404", {"mail", "no-target", "denied-too", "denied", "bypass", "allowed"}},
      {"status=6", {"mail", "no-target", "denied-too", "denied", "bypass", "allowed"}},
      {"status=5", {"no-target"}},
      {"q=50%25", {"denied"}},
      {"q=a_b", {"bypass"}},
      {"q=%25", {"denied"}},
      {"q=_", {"bypass"}},
      {"q=example.com", {"bypass", "allowed"}},
      {"q=%20%20EXAMPLE.com%20", {"bypass", "allowed"}},
      {"q=it's", {"no-target"}},
      {"q=O'BRIEN", {"no-target"}},
      {"q=%5C", {"mail"}},
      {"q=203.0.113.9", {"mail"}},
      {"q=%27%20OR%201%3D1%20--", {}},
      {"result=den", {"denied-too", "denied"}},
      {"result=%25", {}},
      {"result=_enied", {}},
      {"mapping=" + f.relay, {"mail"}},
      {"mapping=" + f.b, {}},
      {"status=4&result=denied-", {"denied-too"}},
      {"mapping=" + f.relay + "&q=BACK", {"mail"}},
      {"mapping=" + f.a + "&q=example&status=3", {"bypass"}},
      {"q=50&result=allowed&before=999999", {"allowed"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(values(f.logs(c.query), "result"), c.results) << c.query;
  }
  // The other organization sees its one row and none of the six that the cases above listed.
  EXPECT_EQ(values(f.logs("", f.other), "result"), std::vector<std::string>{"other-org"});
  EXPECT_EQ(values(f.logs("kind=access&q=brien"), "orgId"), std::vector<std::string>{f.org});

  // One character over the limit is an error and not a shortened search, unlike a bad status or
  // limit, which is ignored.
  Reply tooLong = f.ts.call("GET", f.path("/logs?q=" + std::string(257, 'x')), "", f.admin);
  EXPECT_EQ(tooLong.status, 400);
  EXPECT_EQ(tooLong.body, errorBody("Search text is too long (at most 256 characters)"));
}

TEST_P(Logs, LimitsAndPagingByID) {
  LogNet n(GetParam());
  std::vector<std::string> entries;
  // 1100 rows are more than the largest page of 1000, so the row counts below come from the limit
  // and not from running out of rows.
  for (int i = 0; i < 1100; ++i) {
    entries.push_back(entry(n.a, R"("status":)" + std::to_string(200 + i % 300)));
  }
  ASSERT_EQ(n.postLogs(batch(entries)).status, 200);
  struct Case {
    std::string query;
    size_t rows;
  };
  // A limit outside 1 to 1000, or not wholly a number, falls back to 200 and is not moved to the
  // nearest bound: 1001 gives 200 rows, and 7x does not count as 7. A before that is no number or
  // is negative is ignored.
  for (const Case& c :
       {Case{"limit=5000", 200}, Case{"limit=1000", 1000}, Case{"limit=0", 200},
        Case{"limit=-3", 200}, Case{"limit=abc", 200}, Case{"limit=7x", 200}, Case{"limit=3", 3},
        Case{"limit=1001", 200}, Case{"before=abc", 200}, Case{"before=-5&limit=1000", 1000}}) {
    EXPECT_EQ(n.logs(c.query).as_array().size(), c.rows) << c.query;
  }

  std::vector<std::string> seen;
  std::string before;
  // 1100 rows make eleven full pages, and the twelfth comes back empty and ends the loop. If
  // paging did not advance, the bound would still stop it, and the count below would be 1200.
  for (int page = 0; page < 12; ++page) {
    std::vector<std::string> ids =
        values(n.logs("limit=100" + (before.empty() ? "" : "&before=" + before)), "id");
    if (ids.empty()) {
      break;
    }
    seen.insert(seen.end(), ids.begin(), ids.end());
    // The last id of a page is its smallest. Since before is exclusive, the next page starts right
    // below it.
    before = ids.back();
  }
  ASSERT_EQ(seen.size(), 1100u);
  // Strictly falling ids rule out duplicates; together with the count of 1100, this proves that
  // the pages returned each row exactly once.
  for (size_t i = 1; i < seen.size(); ++i) {
    ASSERT_GT(std::stoll(seen[i - 1]), std::stoll(seen[i])) << "newest first, no row twice";
  }
}

// Searches match row by row, so one listing looks through a bounded number of the newest rows:
// a search that finds nothing there answers at once, saying where to go on.
TEST_P(Logs, ASearchLooksThroughABoundedNumberOfRowsAndSaysWhereItStopped) {
  LogNet n(GetParam());
  const int64_t rows = kLogScanRows + 50;  // ids 1 to rows; only the oldest holds the needle
  // The database generates the rows itself in one statement that works on both backends, which
  // spares sending many batches through the API.
  n.backend.exec(
      n.ts, format("INSERT INTO access_log (ts, org_id, mapping, remote, path, status, result) "
                   "WITH RECURSIVE k(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM k WHERE x < %d) "
                   "SELECT 1, '%s', '%s', '198.51.100.4', "
                   "CASE x WHEN 1 THEN '/needle' ELSE '/hay' END, 200, 'allowed' FROM k",
                   rows, n.org, n.a));
  // This is 51 whatever kLogScanRows is: the first search looks through ids 51 and up. As before
  // is exclusive, going on from 51 continues with id 50.
  const std::string firstUnsearched = std::to_string(rows - kLogScanRows + 1);
  struct Case {
    std::string query;
    std::vector<std::string> paths;  // the first of each page, and how many there are
    size_t count;
    std::string goOn;  // the header, or empty
  };
  // The header appears only when the search hit its bound before filling the page. Searching for
  // "hay" fills 200 rows early, so there is nothing to continue. Going on from 51 reaches the
  // oldest row and ends. The mapping n.c has no rows, so its empty answer is final.
  const std::vector<Case> cases = {
      {"q=needle", {}, 0, firstUnsearched},
      {"status=5", {}, 0, firstUnsearched},
      {"q=needle&before=" + firstUnsearched, {"/needle"}, 1, ""},
      {"q=needle&mapping=" + n.a, {}, 0, firstUnsearched},
      {"q=hay", {"/hay"}, 200, ""},
      {"result=allowed&limit=1000", {"/hay"}, 1000, ""},
      {"", {"/hay"}, 200, ""},
      {"q=needle&mapping=" + n.c, {}, 0, ""},
  };
  for (const Case& c : cases) {
    Reply r = n.ts.call("GET", n.path("/logs?" + c.query), "", n.admin);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    std::vector<std::string> paths = values(r.json(), "path");
    EXPECT_EQ(paths.size(), c.count) << c.query;
    // Only the first path is compared, so the table need not spell out 1000 equal ones; the count
    // was checked just before.
    if (!paths.empty()) {
      paths.resize(1);
    }
    EXPECT_EQ(paths, c.paths) << c.query;
    EXPECT_EQ(r.header(kSearchContinueHeader), c.goOn) << c.query;
  }
}

// A batch is stored whole or not at all, and a failed write is answered so that the edge sends
// the batch again; a listing that cannot be read is an error, not an empty log.
TEST_P(Logs, StoreFailuresAreAnsweredAsErrors) {
  LogNet n(GetParam());
  // exec takes a statement for SQLite and then one for PostgreSQL, as their trigger syntax
  // differs. A call with a single text runs it on either.
  n.backend.exec(n.ts,
                 "CREATE TRIGGER disk_full BEFORE INSERT ON access_log WHEN NEW.path = '/full' "
                 "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
                 "CREATE FUNCTION disk_full() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                 "IF NEW.path = '/full' THEN RAISE EXCEPTION 'disk is full'; END IF; "
                 "RETURN NEW; END $$; CREATE TRIGGER disk_full BEFORE INSERT ON access_log "
                 "FOR EACH ROW EXECUTE FUNCTION disk_full()");
  // The refused entry comes second, so the first has already been inserted when the write fails.
  // Finding no rows afterwards therefore shows that the whole batch was rolled back.
  const std::string body = batch({entry(n.a, R"("path":"/ok")"), entry(n.a, R"("path":"/full")")});
  Reply refused = n.postLogs(body);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, errorBody("The log entries could not be stored; send them again later"));
  EXPECT_EQ(n.stored(), std::vector<std::string>{}) << "nothing of the batch is kept";
  n.backend.exec(n.ts, "DROP TRIGGER disk_full", "DROP TRIGGER disk_full ON access_log");
  EXPECT_EQ(n.postLogs(body).status, 200) << "the batch sent again";
  EXPECT_EQ(n.stored().size(), 2u);

  // Renaming the tables under the running server makes every query on them fail, while the rows
  // survive for the check after they are renamed back.
  n.backend.exec(
      n.ts,
      "ALTER TABLE access_log RENAME TO access_gone; ALTER TABLE audit_log RENAME TO audit_gone");
  const std::string unreadable =
      errorBody("The log could not be read; try again, and see the server's log if it persists");
  for (const std::string& path : {n.path("/logs"), n.path("/logs?q=x"), n.path("/logs?kind=audit"),
                                  std::string("/api/admin/audit")}) {
    Reply r = n.ts.call("GET", path, "", n.admin);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body, unreadable) << path;
  }
  n.backend.exec(
      n.ts,
      "ALTER TABLE access_gone RENAME TO access_log; ALTER TABLE audit_gone RENAME TO audit_log");
  // Reading works again without a restart, and both rows of the repeated batch are there, newest
  // first.
  EXPECT_EQ(values(n.logs(""), "path"), (std::vector<std::string>{"/full", "/ok"}));
}

// Edges' batches have their own pool: with every thread and place of the pool that searches and
// uploads use taken (they wait for mu, held here), a batch is still taken and stored.
TEST_P(Logs, EdgeBatchesAreTakenWhileSearchesFillTheirPool) {
  LogNet n(GetParam());
  Server& srv = n.ts.server();
  // These futures are declared outside the locked block on purpose. The destructor of a std::async
  // future waits for its task, and the tasks wait for mu, so destroying them inside the block
  // would hang. They also come after n, which the tasks use by reference.
  std::vector<std::future<Reply>> searches;
  std::future<Reply> posted;
  {
    MutexLock lock(srv.mu);
    // While mu is held, a search that got a place cannot finish, so a future that is ready means
    // its request was turned away because the pool was full.
    auto refusedOne = [&] {
      for (auto& s : searches) {
        if (s.wait_for(0s) == std::future_status::ready) {
          return true;
        }
      }
      return false;
    };
    // The loop adds searches until one is refused, so the test need not know the pool's size; 200
    // is only a stop in case none ever is. The short pause lets each request reach the server
    // before the next check.
    while (!refusedOne() && searches.size() < 200) {
      searches.push_back(std::async(std::launch::async, [&] {
        return request("GET", n.ts.url(n.path("/logs?q=x")), "", n.admin);
      }));
      std::this_thread::sleep_for(5ms);
    }
    posted = std::async(std::launch::async,
                        [&] { return n.postLogs(batch({entry(n.a, R"("path":"/late")")})); });
    std::this_thread::sleep_for(100ms);  // lets it reach the server while mu is held
  }
  size_t busy = 0;
  for (auto& s : searches) {
    // get() waits for each search. With mu released, those that had a place can now finish, and
    // the refused ones are counted.
    busy += s.get().status == 503 ? 1 : 0;
  }
  EXPECT_GE(busy, 1u) << "the searches' pool was full";
  EXPECT_EQ(posted.get().status, 200);
  EXPECT_EQ(n.stored(), std::vector<std::string>{n.a + " " + n.org});
}

TEST_P(Logs, AuditListingsOfAnOrganizationAndOfTheServer) {
  LogNet n(GetParam());
  std::string userBody = R"({"email":"carol@example.com","password":"long enough pw"})";
  ASSERT_EQ(n.ts.call("POST", "/api/admin/users", userBody, n.admin).status, 200);
  std::string third = createOrg(n.ts, n.admin, "Third");
  ASSERT_FALSE(third.empty());

  Reply server = n.ts.call("GET", "/api/admin/audit", "", n.admin);
  ASSERT_EQ(server.status, 200);
  std::vector<std::string> actions = values(server.json(), "action");
  // The check must stop the test here, because front() on an empty vector is undefined.
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.front(), "user.create") << "newest first";
  EXPECT_NE(std::find(actions.begin(), actions.end(), "login"), actions.end());
  // Creating an organization is recorded in that organization's own audit log, as the listing for
  // "Third" shows below, and not in the server-wide one.
  EXPECT_EQ(std::find(actions.begin(), actions.end(), "org.create"), actions.end());
  EXPECT_EQ(values(server.json(), "orgId"), std::vector<std::string>(actions.size(), ""));

  json::Value thirds = n.logs("kind=audit", third);
  EXPECT_EQ(values(thirds, "action"), std::vector<std::string>{"org.create"});
  EXPECT_EQ(values(thirds, "orgId"), std::vector<std::string>{third});
  EXPECT_EQ(values(thirds, "detail"), std::vector<std::string>{"Third"});

  // The entries are written through the server object, with details s0 to s4, so paging can be
  // checked against a known order.
  for (int i = 0; i < 5; ++i) {
    n.ts.server().audit(n.org, "admin@example.com", "site.create", "s" + std::to_string(i));
  }
  std::vector<std::string> page = values(n.logs("kind=audit&limit=2"), "detail");
  EXPECT_EQ(page, (std::vector<std::string>{"s4", "s3"}));
  // The same page is read again for its ids. Its last one belongs to s3, so the next page has to
  // begin with s2.
  std::string last = values(n.logs("kind=audit&limit=2"), "id").back();
  EXPECT_EQ(values(n.logs("kind=audit&limit=2&before=" + last), "detail"),
            (std::vector<std::string>{"s2", "s1"}));
}

// Rows older than their retention go at start, fresh ones stay.
TEST_P(Logs, HousekeepingPurgesOldRows) {
  Options opts = TestServer::testOptions();
  opts.LogRetentionDays = 7;
  // The backend is declared first so that it outlives the server and keeps the rows across the
  // restart.
  Backend backend(GetParam());
  TestServer ts(backend.options(opts));
  int64_t now = Time::now().unixMillis();
  int64_t day = 24 * 3600 * 1000;
  // The traffic tables count whole hours or minutes since 1970, while the two logs store
  // milliseconds, so each needs its own unit.
  int64_t hour = now / 1000 / 3600;
  int64_t minute = now / 1000 / 60;
  {
    auto at = [](int64_t v) { return std::to_string(v); };
    // Every table gets one row just past its retention and one just inside it: 8 and 6 days around
    // the 7 set above, 366 and 364 days for the audit log, 745 and 743 hours for hourly traffic,
    // one minute either side of 48 hours for minutely traffic, and 169 and 167 hours for sources.
    backend.exec(ts, "INSERT INTO access_log (ts, org_id, mapping) VALUES (" + at(now - 8 * day) +
                         ", 'o', 'old'), (" + at(now - 6 * day) +
                         ", 'o', 'new');"
                         "INSERT INTO audit_log (ts, org_id, action) VALUES (" +
                         at(now - 366 * day) + ", '', 'old'), (" + at(now - 364 * day) +
                         ", '', 'new');"
                         "INSERT INTO traffic_hourly (mapping, hour) VALUES ('old', " +
                         at(hour - 745) + "), ('new', " + at(hour - 743) +
                         ");"
                         "INSERT INTO traffic_minutely (mapping, minute) VALUES ('old', " +
                         at(minute - 48 * 60 - 1) + "), ('new', " + at(minute - 48 * 60 + 1) +
                         ");"
                         "INSERT INTO traffic_sources (mapping, hour, ip) VALUES ('old', " +
                         at(hour - 169) + ", 'x'), ('new', " + at(hour - 167) + ", 'x');");
  }
  ts.restart();
  const std::vector<std::string> tables = {
      "SELECT mapping FROM access_log", "SELECT action FROM audit_log",
      "SELECT mapping FROM traffic_hourly", "SELECT mapping FROM traffic_minutely",
      "SELECT mapping FROM traffic_sources"};
  // The purge does not have to be finished when restart() returns, so the tables are polled.
  // Exactly one "new" row in each shows both that the old row went and that the fresh one stayed.
  EXPECT_TRUE(waitUntil(
      [&] {
        for (const std::string& sql : tables) {
          if (backend.column(ts, sql) != std::vector<std::string>{"new"}) {
            return false;
          }
        }
        return true;
      },
      10s));
  // Checks once more table by table, so that a failure names the query that still has the wrong
  // rows.
  for (const std::string& sql : tables) {
    EXPECT_EQ(backend.column(ts, sql), std::vector<std::string>{"new"}) << sql;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, Logs, kBackends, backendName);

}  // namespace
}  // namespace lf::test
