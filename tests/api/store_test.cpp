// The entity store on a real database file: which rows a save writes (a full one and one of
// touched records), a save that fails, rows of unknown kinds, order and version across
// restarts, the access-log batch and the one-time legacy import.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/backends.hpp"
#include "api/dbfile.hpp"
#include "api/fixtures.hpp"
#include "api/harness.hpp"
#include "base/sqlite/sqlite.hpp"
#include "base/time.hpp"
#include "server/core/write_lock.hpp"

namespace lf::test {
namespace {

namespace fs = std::filesystem;

// Records every write to the entities and meta tables, the server's included, as
// "update mapping m2" or "update meta version=4"; the revision, which every commit raises, is
// left out.
class WriteProbe {
 public:
  // The triggers belong to the database schema, not to this connection, so they fire for the
  // server's writes too. They run inside the writing transaction, so a save that is rolled back
  // leaves no probe rows. Build the probe after the set-up save, or that save's rows would be in
  // the first take.
  explicit WriteProbe(const std::string& dir) : conn_(openDisk(dir)) {
    exec(conn_, R"sql(
CREATE TABLE probe_writes (n INTEGER PRIMARY KEY AUTOINCREMENT, what TEXT NOT NULL);
CREATE TRIGGER probe_ins AFTER INSERT ON entities BEGIN
  INSERT INTO probe_writes (what) VALUES ('insert ' || NEW.kind || ' ' || NEW.id); END;
CREATE TRIGGER probe_upd AFTER UPDATE ON entities BEGIN
  INSERT INTO probe_writes (what) VALUES ('update ' || NEW.kind || ' ' || NEW.id); END;
CREATE TRIGGER probe_del AFTER DELETE ON entities BEGIN
  INSERT INTO probe_writes (what) VALUES ('delete ' || OLD.kind || ' ' || OLD.id); END;
CREATE TRIGGER probe_meta_ins AFTER INSERT ON meta WHEN NEW.k <> 'revision' BEGIN
  INSERT INTO probe_writes (what) VALUES ('insert meta ' || NEW.k || '=' || NEW.v); END;
CREATE TRIGGER probe_meta_upd AFTER UPDATE ON meta WHEN NEW.k <> 'revision' BEGIN
  INSERT INTO probe_writes (what) VALUES ('update meta ' || NEW.k || '=' || NEW.v); END;
)sql");
  }

  // The writes since the last call, in order.
  std::vector<std::string> take() {
    // Reading and clearing are two statements, so a row recorded between them would be lost. The
    // tests call this while holding the server's mutex, under which they also make their saves.
    auto out = column(conn_, "SELECT what FROM probe_writes ORDER BY n");
    exec(conn_, "DELETE FROM probe_writes");
    return out;
  }

 private:
  sqlite::Conn conn_;
};

using Writes = std::vector<std::string>;

model::Mapping mapping(std::string id, int64_t port) {
  model::Mapping m;
  m.ID = std::move(id);
  m.OrgID = "o1";
  m.Name = "svc";
  m.Proto = "tcp";
  m.Port = port;
  return m;
}

User user(std::string id) {
  User u;
  u.ID = std::move(id);
  // Built from u.ID because id has already been moved from.
  u.Email = u.ID + "@example.test";
  u.Name = "person";
  return u;
}

// A session carries no id of its own here: its key in st.Sessions, such as "d1", becomes the row's
// id.
Session session(std::string userID) {
  Session s;
  s.UserID = std::move(userID);
  return s;
}

// The stream is a temporary, so the text is flushed and the file closed by the end of the
// statement, before a server start reads it. Creating the parents lets a test name a path such as
// logs/access.jsonl directly.
void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(EntityStore, SaveWritesOnlyWhatChanged) {
  TestServer ts;
  Server& s = ts.server();
  {
    std::lock_guard lock(s.mu);
    state& st = s.st;
    st.Users = {user("u1"), user("u2")};
    st.Mappings = {mapping("m1", 1001), mapping("m2", 1002), mapping("m3", 1003)};
    // A member's row id is user and organisation joined, as in "u1|o1". The three entries share
    // users and organisations between them, so the removal further down must match on both parts.
    st.Members = {{"u1", "o1", "r1"}, {"u2", "o1", "r1"}, {"u1", "o2", "r2"}};
    ASSERT_TRUE(s.bump());
  }
  // Attached after the bump above, so the first take sees nothing of the initial inserts.
  WriteProbe probe(ts.dir());
  auto disk = openDisk(ts.dir());
  std::lock_guard lock(s.mu);
  state& st = s.st;
  int64_t v = st.Version;

  // Comparing the counter shows that a save with nothing to write runs no transaction at all,
  // which the empty probe alone could not tell.
  uint64_t before = s.config().transactions();
  ASSERT_TRUE(s.save());
  EXPECT_EQ(s.config().transactions(), before);
  EXPECT_EQ(probe.take(), Writes{});

  // A bump raises the version and saves, so the changed row and version v+1 go out together in the
  // one transaction counted below.
  st.Mappings[1].Name = "renamed";
  ASSERT_TRUE(s.bump());
  EXPECT_EQ(s.config().transactions(), before + 1);
  EXPECT_EQ(probe.take(),
            (Writes{"update mapping m2", "update meta version=" + std::to_string(v + 1)}));

  // A plain save leaves the version alone, so the row is the single write expected.
  st.Mappings[2].Port = 2003;
  ASSERT_TRUE(s.save());
  EXPECT_EQ(probe.take(), Writes{"update mapping m3"});

  // Erasing the middle entry moves u1|o2 up one place in the list. That shift must not cause a
  // rewrite: one delete is expected, and the two other rows stay.
  std::erase_if(st.Members, [](const Member& m) { return m.UserID == "u2" && m.OrgID == "o1"; });
  ASSERT_TRUE(s.save());
  EXPECT_EQ(probe.take(), Writes{"delete member u2|o1"});
  EXPECT_EQ(column(disk, "SELECT id FROM entities WHERE kind = 'member' ORDER BY id"),
            (Writes{"u1|o1", "u1|o2"}));

  // Nothing else changed, yet the version row is written. It reaches v+2, not v+4, because the
  // plain saves in between did not raise it.
  ASSERT_TRUE(s.bump());
  EXPECT_EQ(probe.take(), Writes{"update meta version=" + std::to_string(v + 2)});
}

// A save of marked records compares and writes those alone: changes, insertions into lists
// at their place, marked removals and the version. Only a touched record gone without its
// removal mark takes the full path. Each case ends with a full save, which must find nothing
// left to write.
TEST(EntityStore, TouchedSaveWritesTheMarkedRowsAlone) {
  TestServer ts;
  Server& s = ts.server();
  {
    std::lock_guard lock(s.mu);
    s.st.Users = {user("u1"), user("u2"), user("u4")};
    s.st.Mappings = {mapping("m1", 1001), mapping("m2", 1002), mapping("m3", 1003)};
    ASSERT_TRUE(s.bump());
  }
  WriteProbe probe(ts.dir());
  // A unique_lock, because the mutex has to be released by hand before the restart at the end.
  std::unique_lock lock(s.mu);
  state& st = s.st;
  // Computed once for the last case, the only one that raises the version; neither persistTouched
  // nor the full save after it does so.
  std::string next = std::to_string(st.Version + 1);
  struct Case {
    std::string name;
    std::function<void(TouchedRows&)> change;
    Writes touchedSave;
  };
  // The cases run in order on one state and build on each other. Mappings starts as m1, m2, m3, so
  // index 1 is m2 and index 2 is m3; once m1 has been removed, index 0 is m2, which is why the
  // last case expects an update of m2. Moving or adding a case can change what the later ones
  // write.
  const std::vector<Case> cases = {
      {"a changed record",
       [&](TouchedRows& t) {
         st.Mappings[1].Port = 2002;
         t.add(st.Mappings[1]);
       },
       {"update mapping m2"}},
      {"a touched record without a change", [&](TouchedRows& t) { t.add(st.Mappings[2]); }, {}},
      {"a new table entry",
       [&](TouchedRows& t) {
         // Totals is a table keyed by mapping id, and a Total holds no id itself, so it is marked
         // by its type and key instead of by the record.
         st.Totals["m3"] = Total{1, 2, 3};
         t.addEntry<Total>("m3");
       },
       {"insert total m3"}},
      {"a touched record removed without its mark",
       [&](TouchedRows& t) {
         std::erase_if(st.Users, [](const User& u) { return u.ID == "u2"; });
         // The mark is made from a fresh record with the same id, since u2 is no longer in the
         // list. The save must notice the absence and still delete the row.
         t.add(user("u2"));
       },
       {"delete user u2"}},
      {"a removal marked",
       [&](TouchedRows& t) {
         std::erase_if(st.Mappings, [](const model::Mapping& m) { return m.ID == "m1"; });
         t.removed<model::Mapping>("m1");
       },
       {"delete mapping m1"}},
      {"a record new to its list",
       [&](TouchedRows& t) {
         st.Users.push_back(user("u3"));
         t.add(st.Users.back());
       },
       {"insert user u3"}},
      {"a new version",
       [&](TouchedRows& t) {
         st.Mappings[0].Port = 3002;
         t.add(st.Mappings[0]);
         ++st.Version;
       },
       {"update mapping m2", "update meta version=" + next}},
  };
  for (const Case& c : cases) {
    TouchedRows touched;
    c.change(touched);
    uint64_t before = s.config().transactions();
    ASSERT_TRUE(s.config().persistTouched(st, touched)) << c.name;
    EXPECT_EQ(probe.take(), c.touchedSave) << c.name;
    // A case that expects no writes must run no transaction, and the others exactly one, however
    // many rows they write: the last case puts a mapping and the version into the same one.
    EXPECT_EQ(s.config().transactions(), before + (c.touchedSave.empty() ? 0 : 1)) << c.name;
    // The full save compares the whole state with what was last written, so a change the targeted
    // save missed, or remembered wrongly, would show up here as a write.
    ASSERT_TRUE(s.save()) << c.name;
    EXPECT_EQ(probe.take(), Writes{}) << c.name;
  }
  lock.unlock();
  // Reading the file afresh checks the stored order: u2 is gone and u3, inserted by a targeted
  // save, comes after u4 although its id sorts before it.
  ts.restart();
  state back = stateOf(ts);
  std::vector<std::string> users;
  for (const User& u : back.Users) {
    users.push_back(u.ID);
  }
  EXPECT_EQ(users, (std::vector<std::string>{"u1", "u4", "u3"})) << "list order kept";
}

// With the check of the marks on (as in every test), a change left unmarked refuses the
// targeted save by its row, and nothing is written.
TEST(EntityStore, AForgottenMarkRefusesTheTargetedSave) {
  TestServer ts;
  Server& s = ts.server();
  {
    std::lock_guard lock(s.mu);
    s.st.Mappings = {mapping("m1", 1001), mapping("m2", 1002)};
    ASSERT_TRUE(s.bump());
  }
  WriteProbe probe(ts.dir());
  std::lock_guard lock(s.mu);
  // Both mappings change but m2 alone is marked, so the refusal has to name m1.
  s.st.Mappings[0].Port = 2001;
  s.st.Mappings[1].Port = 2002;
  s.touched.add(s.st.Mappings[1]);
  auto refused = s.saveTouched();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "mapping m1 changed without its mark for the targeted save");
  EXPECT_EQ(probe.take(), Writes{});
  // The marked change is undone along with the forgotten one: the port goes from 2002 back to
  // 1002, so a caller cannot carry on with half of its changes in memory.
  EXPECT_EQ(s.st.Mappings[1].Port, 1002) << "the state is back as last written";
}

// A LastSeen alone is no configuration change: neither kind of save writes it. The seen
// writer's save puts it into the row as last written, never a newer time's row back to an
// older one, nor a change that is only in memory.
TEST(EntityStore, LastSeenAloneIsWrittenByTheSeenSaveOverTheRowAsLastWritten) {
  TestServer ts;
  Server& s = ts.server();
  model::Edge edge;
  edge.ID = "e1";
  edge.Name = "edge";
  model::Site site;
  site.ID = "s1";
  site.Name = "site";
  {
    std::lock_guard lock(s.mu);
    s.st.Edges = {edge};
    s.st.Sites = {site};
    ASSERT_TRUE(s.bump());
  }
  WriteProbe probe(ts.dir());
  auto disk = openDisk(ts.dir());
  std::lock_guard lock(s.mu);
  state& st = s.st;
  // t2 is 100 seconds after t1; the older batch further down uses a time 100 seconds before t1.
  Time t1 = Time::fromUnix(1767225600, 0), t2 = Time::fromUnix(1767225700, 0);
  st.Edges[0].LastSeen = t1;
  st.Sites[0].LastSeen = t2;
  ASSERT_TRUE(s.save());
  TouchedRows touched;
  touched.add(st.Edges[0]);
  touched.add(st.Sites[0]);
  ASSERT_TRUE(s.config().persistTouched(st, touched));
  EXPECT_EQ(probe.take(), Writes{}) << "no save writes a LastSeen alone";

  // Left in memory on purpose. The seen save gets no state, only the batch, and must build on the
  // stored row, so this name may not reach the disk with it.
  st.Sites[0].Name = "renamed, not saved yet";
  // There is no edge called "gone". Its entry must be passed over without an error and without
  // creating a row, as the two expected updates show.
  SeenBatch seen{{{"e1", t1}, {"gone", t1}}, {{"s1", t2}}};
  ASSERT_TRUE(s.config().persistSeen(seen));
  EXPECT_EQ(probe.take(), (Writes{"update edge e1", "update site s1"}));
  model::Site stored;
  ASSERT_TRUE(json::decode(rowData(disk, "site", "s1").value(), stored));
  EXPECT_EQ(stored.Name, "site");
  EXPECT_EQ(stored.LastSeen, t2);

  // The edge's time is older than the stored t1 and the site's equals the stored t2, so neither
  // row is written.
  SeenBatch older{{{"e1", Time::fromUnix(1767225500, 0)}}, {{"s1", t2}}};
  ASSERT_TRUE(s.config().persistSeen(older));
  EXPECT_EQ(probe.take(), Writes{}) << "nothing older or equal over what is on disk";

  // The pending name is now written, and the row keeps t2. The edge is not written, since memory
  // and disk differ in nothing but what a save ignores or already has.
  ASSERT_TRUE(s.save());
  EXPECT_EQ(probe.take(), Writes{"update site s1"});
  ASSERT_TRUE(json::decode(rowData(disk, "site", "s1").value(), stored));
  EXPECT_EQ(stored.Name, "renamed, not saved yet");
  EXPECT_EQ(stored.LastSeen, t2);
}

// The version is the last row a save writes; refusing it fails the transaction after its
// inserts, updates and deletes.
// The store-level behaviours that hold on every backend.
struct StoreOnBackend : ::testing::TestWithParam<BackendKind> {
  // A member of the fixture, so it is created before the test body's TestServer and outlives it.
  Backend backend{GetParam()};
};

TEST_P(StoreOnBackend, FailedSaveLeavesMemoryAndStoreAsLastWritten) {
  TestServer ts(backend.options());
  Server& s = ts.server();
  std::string before;
  {
    WriteLock lock(s);
    state& st = s.st;
    st.Users = {user("u-m"), user("u-a"), user("u-z")};
    st.Mappings = {mapping("m1", 1001), mapping("m2", 1002)};
    st.Sessions["d1"] = session("u-m");
    ASSERT_TRUE(s.bump());
    // Taken after the bump, so the snapshot includes the version that was really stored.
    before = json::encode(st);
  }
  backend.refuseVersionWrites(ts, true);
  {
    WriteLock lock(s);
    state& st = s.st;
    // The changes cover an update, a removal and an insertion in one list, an emptied list, a
    // replaced table entry and a changed setting, so the comparison below would catch any of them
    // not being put back.
    st.Users[0].Name = "changed";
    st.Users.erase(st.Users.begin() + 1);
    st.Users.push_back(user("u-new"));
    st.Mappings.clear();
    st.Sessions.erase("d1");
    st.Sessions["d2"] = session("u-z");
    st.Settings.DashboardURL = "https://never.example.test";
    // The bump also raises the version in memory, so equality with the snapshot shows that the
    // number went back as well.
    auto bumped = s.bump();
    ASSERT_FALSE(bumped);
    EXPECT_NE(bumped.error().message().find("refused"), std::string::npos);
    EXPECT_EQ(json::encode(st), before);
    // What the store remembers writing agrees with the file: nothing is left to write.
    uint64_t transactions = s.config().transactions();
    EXPECT_TRUE(s.save());
    EXPECT_EQ(s.config().transactions(), transactions);
  }
  backend.refuseVersionWrites(ts, false);
  // The state is loaded from the store again, which shows that the refused transaction left
  // nothing there either.
  ts.restart();
  EXPECT_EQ(json::encode(stateOf(ts)), before);
}

// A waiter parks on the version it saw; a change whose save fails is no change, so it sleeps
// on until its time-out.
TEST(EntityStore, FailedBumpWakesNoWaiter) {
  Options opts = TestServer::testOptions();
  // Long enough to still be running when the bump fails about 300 ms in, which leaves roughly 1200
  // ms in which a wrong wake-up would answer "changed".
  opts.PollWait = std::chrono::milliseconds(1500);
  TestServer ts(opts, [](Server& s) {
    auto poll = [&s](http::Request&, http::Response& res) {
      std::lock_guard lock(s.mu);
      s.wait(res, s.st.Version,
             [](http::Response& r, bool changed) { r.body = changed ? "changed" : "unchanged"; });
    };
    return std::vector<ApiRoute>{{"GET", "/poll", asPublic(poll)}};
  });
  auto disk = openDisk(ts.dir());
  // The first version row is an insert, later ones updates.
  exec(disk,
       "CREATE TRIGGER refuse_first_version BEFORE INSERT ON meta "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END; "
       "CREATE TRIGGER refuse_version BEFORE UPDATE ON meta "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  Reply answer;
  // The call blocks until the poll is answered, so it needs a thread of its own.
  std::thread poller([&] { answer = ts.call("GET", "/poll"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // parked by now
  {
    std::lock_guard lock(ts.server().mu);
    ts.server().st.Users.push_back(user("u1"));
    // An EXPECT and not an ASSERT: returning here would destroy a thread that is still joinable,
    // which ends the whole process.
    EXPECT_FALSE(ts.server().bump());
  }
  // The join comes before the body is read, because the other thread writes answer.
  poller.join();
  EXPECT_EQ(answer.body, "unchanged");
}

TEST(EntityStore, SetupRefusedWhenItsSaveFailsLeavesNothingBehind) {
  TestServer ts;
  auto writer = openDisk(ts.dir());
  exec(writer, "BEGIN IMMEDIATE");  // another process holding the write lock
  Reply refused = setUp(ts);
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("database is locked"), std::string::npos) << refused.body;
  EXPECT_TRUE(stateOf(ts).Users.empty());
  // The public view still asks for set-up, so the user added before the failed save is gone from
  // memory too, and set-up can be tried again.
  EXPECT_EQ(ts.call("GET", "/api/public").body, "{\"needsSetup\":true,\"providers\":[]}\n");
  exec(writer, "ROLLBACK");
  ts.restart();
  EXPECT_TRUE(stateOf(ts).Users.empty());
  EXPECT_EQ(setUp(ts).status, 200);
}

TEST(EntityStore, SiteRefusedWhenItsSaveFailsIsGoneEverywhere) {
  TwoOrgs t;
  auto writer = openDisk(t.ts.dir());
  exec(writer, "BEGIN IMMEDIATE");  // another process holding the write lock
  Reply refused = t.ts.call("POST", t.path("/sites"), nameBody("never stored"), t.admin);
  // The lock is given up as soon as the reply is in, so the checks and the restart below are not
  // held up by it.
  exec(writer, "ROLLBACK");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, errorBody("The change could not be saved; try again"));
  EXPECT_TRUE(auditRows(t.ts, "site.create").empty()) << "what was refused is not audited";
  auto named = [](const state& st) {
    return std::count_if(st.Sites.begin(), st.Sites.end(),
                         [](const model::Site& site) { return site.Name == "never stored"; });
  };
  // The refused site is looked for in three places: in memory here, in the list the API returns
  // next, and in the store after the restart.
  EXPECT_EQ(named(stateOf(t.ts)), 0);
  EXPECT_EQ(t.ts.call("GET", t.path("/sites"), "", t.admin).body.find("never stored"),
            std::string::npos);
  t.ts.restart();
  EXPECT_EQ(named(stateOf(t.ts)), 0);
}

TEST(EntityStore, UnknownKindCountsAsFoundAndIsKept) {
  TempDir dir;
  Options opts = TestServer::testOptions();
  {
    // This start is there to create the tables. The server goes away at the end of the block,
    // which frees the directory for the next start.
    auto s = Server::New(dir.path(), opts);
    ASSERT_TRUE(s) << s.error().message();
  }
  {
    auto disk = openDisk(dir.path());
    // With both tables emptied, the gadget row is all the store holds. If it did not count, the
    // store would look empty and state.json would be imported.
    exec(disk, "DELETE FROM entities; DELETE FROM meta");
    exec(disk, R"(INSERT INTO entities (kind, id, data) VALUES ('gadget', 'g1', '{"x":1}'))");
  }
  writeFile(dir.file("state.json"), R"({"users":[{"id":"legacy","email":"l@example.test"}]})");

  auto s = Server::New(dir.path(), opts);
  ASSERT_TRUE(s) << s.error().message();
  {
    std::lock_guard lock((*s)->mu);
    state& st = (*s)->st;
    // No user "legacy" means the import did not run. The save that follows must also leave the
    // gadget row alone, although nothing in the state stands for it.
    EXPECT_TRUE(st.Users.empty());
    st.Users.push_back(user("u1"));
    ASSERT_TRUE((*s)->save());
  }
  EXPECT_TRUE(fs::exists(dir.file("state.json")));
  EXPECT_FALSE(fs::exists(dir.file("state.json.migrated")));
  // The first server has to let go of the directory, or the next start would be refused as in use.
  s->reset();

  auto again = Server::New(dir.path(), opts);
  ASSERT_TRUE(again) << again.error().message();
  {
    std::lock_guard lock((*again)->mu);
    ASSERT_EQ((*again)->st.Users.size(), 1u);
    EXPECT_EQ((*again)->st.Users[0].ID, "u1");
  }
  auto disk = openDisk(dir.path());
  EXPECT_EQ(rowData(disk, "gadget", "g1"), R"({"x":1})");
}

TEST_P(StoreOnBackend, RestartKeepsCreationOrderAndVersion) {
  TestServer ts(backend.options());
  // Ids out of alphabetical order, so an order by id would show.
  const Writes ids{"u-m", "u-z", "u-a", "u-q", "u-c"};
  int64_t version = 0;
  {
    WriteLock lock(ts.server());
    state& st = ts.server().st;
    // With i == 1 skipped, the saves hold u-m, then u-z with u-a, then u-q, then u-c. The order
    // must therefore hold both within one save and from one save to the next.
    for (size_t i = 0; i < ids.size(); ++i) {
      st.Users.push_back(user(ids[i]));
      if (i != 1) {  // two records in one save, the others one by one
        ASSERT_TRUE(ts.server().bump());
      }
    }
    // Updating the oldest record must not move it behind the others when the list is loaded again.
    st.Users[0].Name = "changed after the others";
    ASSERT_TRUE(ts.server().bump());
    version = st.Version;
  }
  ts.restart();
  {
    WriteLock lock(ts.server());
    state& st = ts.server().st;
    Writes got;
    for (const User& u : st.Users) {
      got.push_back(u.ID);
    }
    EXPECT_EQ(got, ids);
    EXPECT_EQ(st.Users[0].Name, "changed after the others");
    EXPECT_EQ(st.Version, version);
    // Counting goes on from the loaded version, which the second restart confirms.
    ASSERT_TRUE(ts.server().bump());
  }
  ts.restart();
  EXPECT_EQ(stateOf(ts).Version, version + 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreOnBackend, kBackends, backendName);

TEST(AccessLog, BatchIsOneTransactionAndMissingTimeIsInsertionTime) {
  TestServer ts;
  auto disk = openEvents(ts.dir());
  exec(disk,
       "CREATE TRIGGER refuse_boom BEFORE INSERT ON access_log WHEN NEW.path = '/boom' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // An hour old, so the server's own purge at start, which may run at any moment, keeps it.
  const int64_t anHourAgo = Time::now().unixMillis() - 3'600'000;
  model::LogEntry timed;
  timed.Time = Time::fromUnixMillis(anHourAgo);
  timed.Mapping = "m1";
  timed.Path = "/a";
  model::LogEntry untimed = timed;
  // A default Time stands for a missing one; the store fills in the moment of insertion.
  untimed.Time = Time();
  untimed.Path = "/b";
  model::LogEntry boom = timed;
  boom.Path = "/boom";

  // The refused entry comes last, so two good rows go in before the failure. A count of zero shows
  // that they were rolled back with it.
  std::vector<model::LogEntry> failing{timed, untimed, boom};
  EXPECT_FALSE(ts.server().events().addAccess(failing));
  EXPECT_EQ(column(disk, "SELECT count(*) FROM access_log"), Writes{"0"});

  // These two readings enclose the insertion, so the time given to the untimed row must lie
  // between them.
  int64_t before = Time::now().unixMillis();
  std::vector<model::LogEntry> batch{timed, untimed};
  ASSERT_TRUE(ts.server().events().addAccess(batch));
  int64_t after = Time::now().unixMillis();
  EXPECT_EQ(column(disk, "SELECT path || ' ' || ts FROM access_log WHERE path = '/a'"),
            Writes{"/a " + std::to_string(anHourAgo)});
  auto untimedTs = column(disk, "SELECT ts FROM access_log WHERE path = '/b'");
  ASSERT_EQ(untimedTs.size(), 1u);
  EXPECT_GE(std::stoll(untimedTs[0]), before);
  EXPECT_LE(std::stoll(untimedTs[0]), after);
}

TEST(LegacyImport, ImportsStateAndLogsOnceAndRenamesThem) {
  TempDir dir;
  Options opts = TestServer::testOptions();
  // Recent times, so the purge at start keeps the imported log rows.
  Time t1 = Time::now().add(-std::chrono::hours(2));
  Time t2 = Time::now().add(-std::chrono::hours(1));
  writeFile(dir.file("state.json"), R"({"version": 7,
    "users": [{"id": "u1", "email": "ann@example.test", "name": "Ann", "serverAdmin": true}],
    "orgs": [{"id": "o1", "name": "Acme"}],
    "edges": [{"id": "e1", "name": "edge one", "token": "legacy-edge-token"}],
    "sessions": {"d1": {"userId": "u1", "ip": "127.0.0.1"}}})");
  writeFile(dir.file("logs/access.jsonl"), R"({"time":")" + t1.rfc3339() +
                                               R"(","mapping":"m1","path":"/one","status":200})"
                                               "\nthis line is not JSON\n"
                                               R"({"time":")" +
                                               t2.rfc3339() +
                                               R"(","mapping":"m2","path":"/two","status":404})"
                                               "\n");
  // The last line has no line feed; it still counts.
  writeFile(dir.file("logs/audit.jsonl"),
            R"({"id":41,"time":")" + t1.rfc3339() +
                R"(","orgId":"o1","actor":"ann@example.test","action":"mapping.create",)"
                R"("detail":"web"})");

  // Captured around the start alone, and collected before the first assertion so that a failing
  // start does not leave stderr redirected.
  testing::internal::CaptureStderr();
  auto s = Server::New(dir.path(), opts);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s) << s.error().message();
  std::string path = dir.file("state.json");
  EXPECT_NE(log.find("imported " + path + " into the database (kept as " + path + ".migrated)"),
            std::string::npos)
      << log;
  {
    std::lock_guard lock((*s)->mu);
    const state& st = (*s)->st;
    // The legacy version is taken over as it is; the import does not count as a change of its own.
    EXPECT_EQ(st.Version, 7);
    ASSERT_EQ(st.Edges.size(), 1u);
    EXPECT_EQ(st.Edges[0].Token, "legacy-edge-token");
  }
  auto disk = openDisk(dir.path());
  // The rowid order is the order of insertion, so this also checks that users, organisations,
  // edges and sessions were written in turn.
  EXPECT_EQ(
      column(disk,
             "SELECT kind || ' ' || id FROM entities WHERE kind <> 'settings' ORDER BY rowid"),
      (Writes{"user u1", "org o1", "edge e1", "session d1"}));
  EXPECT_EQ(column(disk, "SELECT v FROM meta WHERE k = 'version'"), Writes{"7"});
  auto edgeRow = rowData(disk, "edge", "e1");
  ASSERT_TRUE(edgeRow);
  // The token is readable in memory, but its row must hold it only in sealed form, marked by the
  // enc1: prefix.
  EXPECT_EQ(edgeRow->find("legacy-edge-token"), std::string::npos) << *edgeRow;
  EXPECT_NE(edgeRow->find(R"("token":"enc1:)"), std::string::npos) << *edgeRow;
  auto events = openEvents(dir.path());
  // The times went through RFC 3339 text and must come back exact to the millisecond. The line
  // that is not JSON is skipped without losing the one after it.
  EXPECT_EQ(column(events, "SELECT path || ' ' || status || ' ' || ts FROM access_log ORDER BY id"),
            (Writes{"/one 200 " + std::to_string(t1.unixMillis()),
                    "/two 404 " + std::to_string(t2.unixMillis())}));
  // The legacy id 41 is not kept: the imported row is numbered from 1.
  EXPECT_EQ(column(events,
                   "SELECT id || ' ' || org_id || ' ' || actor || ' ' || action || ' ' || detail "
                   "|| ' ' || ts FROM audit_log"),
            Writes{"1 o1 ann@example.test mapping.create web " + std::to_string(t1.unixMillis())});
  for (std::string name : {"state.json", "logs/access.jsonl", "logs/audit.jsonl"}) {
    EXPECT_FALSE(fs::exists(dir.file(name))) << name;
    EXPECT_TRUE(fs::exists(dir.file(name + ".migrated"))) << name;
  }
  s->reset();

  // New legacy files after the import are not read: the store is no longer empty.
  writeFile(dir.file("state.json"), R"({"users": [{"id": "u9", "email": "z@example.test"}]})");
  writeFile(dir.file("logs/access.jsonl"), R"({"mapping":"m9","path":"/nine"})"
                                           "\n");
  auto again = Server::New(dir.path(), opts);
  ASSERT_TRUE(again) << again.error().message();
  {
    std::lock_guard lock((*again)->mu);
    ASSERT_EQ((*again)->st.Users.size(), 1u);
    EXPECT_EQ((*again)->st.Users[0].ID, "u1");
  }
  // Still the two rows of the first import, so the new log file was not read; the files also keep
  // their names, since renaming belongs to an import.
  EXPECT_EQ(column(events, "SELECT count(*) FROM access_log"), Writes{"2"});
  EXPECT_TRUE(fs::exists(dir.file("state.json")));
  EXPECT_TRUE(fs::exists(dir.file("logs/access.jsonl")));
}

TEST(LegacyImport, UndecodableStateFileStopsTheStart) {
  // One text that is not JSON, one with a number where a list belongs, and one with a wrong type
  // deep inside a record, so a fault at any of these depths stops the start instead of importing a
  // part.
  for (std::string text : {"this is not JSON", R"({"users": 5})", R"({"edges": [{"id": 3}]})"}) {
    TempDir dir;
    writeFile(dir.file("state.json"), text);
    auto s = Server::New(dir.path(), TestServer::testOptions());
    ASSERT_FALSE(s) << text;
    // rfind from position 0 that returns 0 means the message starts with this prefix; the size
    // check after it makes sure a cause follows.
    EXPECT_EQ(s.error().message().rfind("import " + dir.file("state.json") + ": ", 0), 0u)
        << s.error().message();
    EXPECT_GT(s.error().message().size(), ("import " + dir.file("state.json") + ": ").size());
    // The file keeps its name, so it can be corrected and the start repeated.
    EXPECT_TRUE(fs::exists(dir.file("state.json"))) << text;
  }
}

}  // namespace
}  // namespace lf::test
