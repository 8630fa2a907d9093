/*
 * Builds the records the API tests start from and reads the results back. Records go in through
 * the server's routes, or through changeState, which stops the server, edits the loaded records,
 * saves them and starts it again. The insert helpers all use changeState, so each call costs a
 * restart. stateOf and auditRows read what is stored, beside the running server. A store that
 * cannot be opened or loaded throws; other failures are reported as test expectations.
 */
#include "api/fixtures.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "api/dbfile.hpp"
#include "base/bcrypt.hpp"
#include "base/crypto.hpp"
#include "server/store/db.hpp"
#include "server/store/pg/pg_store.hpp"
#include "server/store/sealing.hpp"

namespace lf::test {

// The message goes in unescaped, so a quote or backslash has to be passed as it appears in the
// JSON. The newline belongs to the exact body.
std::string errorBody(std::string_view message) {
  return R"({"error":")" + std::string(message) + "\"}\n";
}

Headers cookieOf(const std::string& cookie) { return {{"Cookie", cookie}}; }
Headers bearerOf(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

std::string nameBody(const std::string& name) {
  return boost::json::serialize(boost::json::object{{"name", name}});
}

std::string loginBody(const std::string& email, const std::string& password) {
  return boost::json::serialize(boost::json::object{{"email", email}, {"password", password}});
}

// The status check does not stop the function. A reply that is not an object, or whose id is
// missing or not a string, gives an empty id.
std::string createdID(const Reply& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  json::Value reply = r.json();
  const auto* obj = reply.if_object();
  const auto* id = obj ? obj->if_contains("id") : nullptr;
  return id && id->is_string() ? std::string(id->get_string()) : "";
}

namespace {

// The configuration store of the server's data directory, opened as start-up opens it.
std::unique_ptr<ConfigStore> configStoreOf(const TestServer& ts) {
  auto box = masterBox(ts.dir(), ts.options().MasterKey);
  if (!box) {
    throw std::runtime_error(box.error().message());
  }
  // A database URL selects PostgreSQL; without one, the records are in the file under the data
  // directory. Either way the box comes from the server's own directory and master key.
  if (const std::string& url = ts.options().DatabaseURL; !url.empty()) {
    auto pg = PgConfigStore::open(url, std::move(*box));
    if (!pg) {
      throw std::runtime_error(pg.error().message());
    }
    return std::move(*pg);
  }
  auto db = DB::openDB((std::filesystem::path(ts.dir()) / "lanterfell.db").string(),
                       std::move(*box), kDefaultStoreBusyTime);
  if (!db) {
    throw std::runtime_error(db.error().message());
  }
  return std::move(*db);
}

state loadedState(ConfigStore& store) {
  state st;
  if (auto loaded = store.load(st); !loaded) {
    throw std::runtime_error(loaded.error().message());
  }
  return st;
}

// The agents' LastSeen goes to disk apart from their records, and only forward in time.
void persistLastSeen(ConfigStore& store, const state& st) {
  SeenBatch batch;
  for (const model::Edge& e : st.Edges) {
    batch.edges.emplace_back(e.ID, e.LastSeen);
  }
  for (const model::Site& s : st.Sites) {
    batch.sites.emplace_back(s.ID, s.LastSeen);
  }
  auto persisted = store.persistSeen(batch);
  EXPECT_TRUE(persisted) << persisted.error().message();
  // A successful write does not show that each time was taken, so the records are read back. If
  // 12:00 is stored and the change sets 11:00, the store keeps 12:00 and the expectation below
  // fails, naming the agent.
  state stored = loadedState(store);
  for (const model::Edge& e : st.Edges) {
    const model::Edge* kept = findByID(stored.Edges, e.ID);
    EXPECT_TRUE(kept && kept->LastSeen == e.LastSeen)
        << "edge " << e.ID << ": an agent's LastSeen only moves forward; let it report instead";
  }
  for (const model::Site& s : st.Sites) {
    const model::Site* kept = findByID(stored.Sites, s.ID);
    EXPECT_TRUE(kept && kept->LastSeen == s.LastSeen)
        << "site " << s.ID << ": an agent's LastSeen only moves forward; let it report instead";
  }
}

}  // namespace

void changeState(TestServer& ts, const std::function<void(state&)>& change) {
  // The server goes down before the records are loaded, because it holds its own copy in memory
  // and a later save of that could overwrite the change.
  ts.stop();
  {
    // The inner block destroys this store before the server starts again and opens its own.
    auto store = configStoreOf(ts);
    state st = loadedState(*store);
    change(st);
    auto turn = store->beginWrite();  // a shared store writes only inside a turn
    EXPECT_TRUE(turn) << turn.error().message();
    auto persisted = store->persist(st);
    EXPECT_TRUE(persisted) << persisted.error().message();
    // Runs after persist, so an edge or site the change has just added is already stored when its
    // LastSeen is written, and before endWrite, so it shares the write turn.
    persistLastSeen(*store, st);
    store->endWrite();
  }
  ts.startAgain();
}

state stateOf(TestServer& ts) {
  // Each call opens the store anew and returns a snapshot; later changes need another call.
  auto store = configStoreOf(ts);
  return loadedState(*store);
}

void changeSettings(TestServer& ts, const Headers& admin,
                    const std::function<void(Settings&)>& change) {
  // A failed ASSERT leaves only this function, and the calling test runs on.
  Reply shown = ts.call("GET", "/api/admin/settings", "", admin);
  ASSERT_EQ(shown.status, 200) << shown.body;
  Settings settings;
  auto decoded = json::decodeValue(shown.json().at("settings"), settings);
  ASSERT_TRUE(decoded) << decoded.error().message();
  change(settings);
  Reply put = ts.call("PUT", "/api/admin/settings", json::encode(settings), admin);
  ASSERT_EQ(put.status, 200) << put.body;
}

Reply setUp(TestServer& ts, const std::string& name, const std::string& orgName) {
  boost::json::object body{
      {"email", kAdminEmail}, {"password", kAdminPassword}, {"name", name}, {"orgName", orgName}};
  return ts.call("POST", "/api/setup", boost::json::serialize(body));
}

std::string signIn(TestServer& ts, const std::string& email, const std::string& password,
                   const Headers& headers) {
  Reply r = ts.call("POST", "/api/login", loginBody(email, password), headers);
  std::string set = r.header("Set-Cookie");
  if (r.status != 200 || !set.starts_with("lf_session=")) {
    return "";
  }
  // Keeps the pair before the attributes: "lf_session=ab12; Path=/" gives "lf_session=ab12".
  // Without a semicolon the whole value stays.
  return set.substr(0, set.find(';'));
}

std::string adminCookie(TestServer& ts) {
  // Setup comes first because it creates the account that the sign-in below uses.
  EXPECT_EQ(setUp(ts).status, 200);
  std::string cookie = signIn(ts, std::string(kAdminEmail), std::string(kAdminPassword));
  EXPECT_FALSE(cookie.empty());
  return cookie;
}

std::string insertUser(TestServer& ts, const std::string& email, const std::string& password,
                       bool serverAdmin) {
  User u;
  u.ID = randHex(6);
  u.Email = email;
  u.Name = email.substr(0, email.find('@'));
  u.ServerAdmin = serverAdmin;
  u.Created = Time::now();
  // An empty password leaves PassHash empty instead of storing the hash of an empty string.
  if (!password.empty()) {
    auto hash = bcryptHash(password);
    EXPECT_TRUE(hash);
    u.PassHash = hash.value_or("");
  }
  changeState(ts, [&](state& st) { st.Users.push_back(u); });
  return u.ID;
}

std::string insertSession(TestServer& ts, const std::string& userID) {
  return insertSession(ts, userID, Time::now().add(std::chrono::hours(24)));
}

std::string insertSession(TestServer& ts, const std::string& userID, Time expires) {
  std::string token = randHex(24);
  changeState(ts, [&](state& st) {
    // Sessions are keyed by the token's hash, so the plain token exists only in the cookie pair
    // returned below.
    st.Sessions[sha256Hex(token)] = Session{"test", userID, expires, Time::now(), "127.0.0.1"};
  });
  return std::string(kSessionCookie) + "=" + token;
}

void insertMember(TestServer& ts, const std::string& userID, const std::string& orgID,
                  const std::string& roleID) {
  changeState(ts, [&](state& st) { st.Members.push_back(Member{userID, orgID, roleID}); });
}

std::string roleNamed(TestServer& ts, const std::string& orgID, const std::string& name) {
  // The loop keeps the temporary state alive until it ends. Organizations can have roles of the
  // same name, so both fields are compared.
  for (const Role& r : stateOf(ts).Roles) {
    if (r.OrgID == orgID && r.Name == name) {
      return r.ID;
    }
  }
  return "";
}

std::string createOrg(TestServer& ts, const Headers& caller, const std::string& name) {
  return createdID(ts.call("POST", "/api/orgs", nameBody(name), caller));
}

std::string createSite(TestServer& ts, const Headers& caller, const std::string& orgID,
                       const std::string& name) {
  return createdID(ts.call("POST", "/api/orgs/" + orgID + "/sites", nameBody(name), caller));
}

void TwoOrgs::addEdgeWithAMappingEach(state& st) const {
  model::Edge e;
  e.ID = "e1";
  e.Name = "edge-one";
  // reportListenError signs in with this same token, so the edge has to be stored before that is
  // called.
  e.Token = std::string(kEdgeOneToken);
  st.Edges.push_back(e);
  for (const auto& [id, owner] : {std::pair{"m1", org}, std::pair{"m2", other}}) {
    model::Mapping m;
    m.ID = id;
    m.OrgID = owner;
    m.Name = std::string("web-") + id;
    m.EdgeID = "e1";
    m.Enabled = true;
    st.Mappings.push_back(m);
  }
}

void TwoOrgs::reportListenError(const std::string& mapping, const std::string& error) {
  // Earlier reports are kept and sent again. After "in use" for m1 and then "" for m2, the second
  // request lists m1 with "in use" and m2 with an empty error.
  reportedErrors[mapping] = error;
  boost::json::object status;
  for (const auto& [id, reported] : reportedErrors) {
    status[id] = {{"error", reported}};
  }
  Reply r = ts.call("POST", "/edge/report",
                    boost::json::serialize(boost::json::object{{"status", status}}),
                    bearerOf(std::string(kEdgeOneToken)));
  ASSERT_EQ(r.status, 200) << r.body;
}

std::string TwoOrgs::path(const std::string& rest, const std::string& orgID) const {
  return "/api/orgs/" + (orgID.empty() ? org : orgID) + rest;
}

std::string KeyToken::token() const { return std::string(kAPIKeyMarker) + id + "_" + secret; }

KeyToken insertKey(TestServer& ts, const std::string& orgID, const std::string& name) {
  KeyToken k{randHex(6), randHex(16)};
  changeState(ts, [&](state& st) {
    // The hash covers the secret alone, without the marker and id that token() puts before it.
    st.APIKeys.push_back(APIKey{k.id, orgID, name, sha256Hex(k.secret), Time::now(), Time()});
  });
  return k;
}

std::vector<AuditRow> auditRows(TestServer& ts) {
  std::vector<AuditRow> rows;
  auto disk = openEvents(ts.dir());
  forEachRow(disk, "SELECT org_id, actor, action, detail FROM audit_log ORDER BY id",
             [&](const sqlite::Stmt& row) {
               // The indexes follow the column order of the SELECT.
               rows.push_back({row.text(0), row.text(1), row.text(2), row.text(3)});
             });
  return rows;
}

std::vector<AuditRow> auditRows(TestServer& ts, const std::string& action) {
  std::vector<AuditRow> rows = auditRows(ts);
  std::erase_if(rows, [&](const AuditRow& r) { return r.action != action; });
  return rows;
}

void PrintTo(const AuditRow& row, std::ostream* os) {
  *os << "{org " << row.orgID << ", " << row.actor << ", " << row.action << ", " << row.detail
      << "}";
}

std::map<std::string, Guard> guardsOf(Server& s, const std::map<std::string, Guard>& want) {
  std::map<std::string, Guard> got;
  // A wanted route that the table lacks stays out of the result, so comparing the two maps shows
  // it as missing.
  for (const ApiRoute& r : routes(s)) {
    std::string key = r.method + " " + r.pattern;
    if (want.contains(key)) {
      got[key] = r.guarded.guard;
    }
  }
  return got;
}

bool isHex(std::string_view text, size_t n) {
  // Uppercase digits fail: "00af" passes for n = 4, "00AF" does not.
  return text.size() == n && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Reply agentDocument(TestServer& ts, std::string_view path, const std::string& token) {
  http::WakeHub& hub = ts.server().hub();
  // latest() is read again at each poll, so a change made meanwhile extends the wait. After a
  // timeout the failure is recorded and the document is still fetched.
  EXPECT_TRUE(waitUntil([&] { return hub.announced() >= hub.latest(); }, std::chrono::seconds(10)))
      << "the wake-up of the last change did not go out";
  return ts.call("GET", std::string(path), "", bearerOf(token));
}

bool parkedReaches(TestServer& ts, size_t n) {
  // The count has to equal n, so this also waits for a higher count to fall.
  return waitUntil([&] { return ts.server().hub().parked() == n; }, std::chrono::seconds(10));
}

void addEdgeSiteAndDomain(TestServer& ts, const std::string& orgID) {
  // One call stores all three records with a single restart. The id "e1" is also used by
  // TwoOrgs::addEdgeWithAMappingEach, so using both on one server would store that id twice.
  changeState(ts, [&](state& s) {
    model::Edge e;
    e.ID = "e1";
    e.Name = "edge";
    s.Edges.push_back(e);
    model::Site site;
    site.ID = "s1";
    site.OrgID = orgID;
    site.Name = "office";
    s.Sites.push_back(site);
    model::Domain d;
    d.ID = "d1";
    d.OrgID = orgID;
    d.Name = "example.com";
    s.Domains.push_back(d);
  });
}

}  // namespace lf::test
