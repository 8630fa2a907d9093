// The guards against the real server: a route table of our own with one route per guard kind,
// reached by every kind of caller, and how a caller is identified from cookie or API key.

#include <gtest/gtest.h>

#include <array>
#include <chrono>

#include "api/feature_view.hpp"
#include "api/fixtures.hpp"
#include "base/crypto.hpp"
#include "server/http/reply.hpp"

namespace lf::test {
namespace {

using std::chrono::hours;

// What a principal route saw of its caller.
struct SawCaller {
  // For a caller with a key, Email holds "apikey:" and the key's name, and Key the bare name. Key
  // is empty for a session.
  std::string Email;
  bool ServerAdmin = false;
  std::string Key;
};

constexpr auto fieldsOf(const SawCaller*) {
  return std::tuple{json::field("email", &SawCaller::Email),
                    json::field("serverAdmin", &SawCaller::ServerAdmin),
                    json::field("key", &SawCaller::Key)};
}

// What an organization route saw of its context.
struct SawOrg {
  std::string Org;
  bool Admin = false;
  std::string Actor;
};

// asCaller and inOrg spell out the JSON by hand, so a change of field order here or in SawCaller's
// list must be made there too.
constexpr auto fieldsOf(const SawOrg*) {
  return std::tuple{json::field("org", &SawOrg::Org), json::field("admin", &SawOrg::Admin),
                    json::field("actor", &SawOrg::Actor)};
}

SawCaller saw(const principal& p) {
  return {p.User.Email, p.User.ServerAdmin, p.Key ? p.Key->Name : ""};
}

// The handlers echo what the guard passed them, so a reply shows both that the caller got through
// and whom the guard took it for. The lambda who resolves the caller itself through principalFrom
// and holds a reference to the server, so the table must not outlive it.
std::vector<ApiRoute> guardRoutes(Server& s) {
  auto caller = [](http::Request&, http::Response& res, const principal& p) {
    writeJSON(res, 200, saw(p));
  };
  auto org = [](http::Request&, http::Response& res, const orgCtx& c) {
    writeJSON(res, 200, SawOrg{c.Org.ID, c.Admin, c.Actor});
  };
  auto who = [&s](http::Request& req, http::Response& res) {
    auto p = principalFrom(s, req);
    if (!p) {
      fail(res, 401, "nobody");
      return;
    }
    writeJSON(res, 200, saw(*p));
  };
  // The GET routes serve the tests of who may pass. The POST, PUT and DELETE routes exist because
  // the origin check leaves GET alone.
  return {
      {"GET", "/t/user", asUser(s, caller)},
      {"GET", "/t/admin", asServerAdmin(s, caller)},
      {"GET", "/t/adminuser", asServerAdminUser(s, caller)},
      {"GET", "/t/orgs/{org}/member", asMember(s, org)},
      {"GET", "/t/orgs/{org}/admin", asOrgAdmin(s, org)},
      {"GET", "/t/who", asPrincipal(who)},
      {"POST", "/t/who", asPrincipal(who)},
      {"POST", "/t/user", asUser(s, caller)},
      {"DELETE", "/t/admin", asServerAdmin(s, caller)},
      {"PUT", "/t/orgs/{org}/admin", asOrgAdmin(s, org)},
  };
}

// ---- fixtures: records put into the store the way a handler would ----------------------------

struct Account {
  std::string id;
  std::string cookie;  // "lf_session=<token>"
};

// A user signed in with a session valid for an hour.
Account addUser(TestServer& ts, const std::string& email, bool serverAdmin) {
  std::string id = insertUser(ts, email, "", serverAdmin);
  return {id, insertSession(ts, id, Time::now().add(hours(1)))};
}

// The organization goes straight into the state, without members; insertMember adds them where a
// test needs them.
void addOrg(TestServer& ts, const std::string& id) {
  changeState(ts, [&](state& st) { st.Orgs.push_back(Org{.ID = id, .Name = "org " + id}); });
}

// Returns the new role's ID, which insertMember needs to tie a user to it, so the role is made
// first.
std::string addRole(TestServer& ts, const std::string& orgID, bool admin) {
  Role r{randHex(6), orgID, admin ? "Admin" : "Viewer", admin, false};
  changeState(ts, [&](state& st) { st.Roles.push_back(r); });
  return r.ID;
}

// ---- expected replies ------------------------------------------------------------------------

struct Want {
  long status;
  std::string body;  // without the final line feed
};

const Want kSignIn{401, R"({"error":"Sign in to continue."})"};
const Want kNotServerAdmin{403, R"({"error":"Server administrators only"})"};
// The same reply serves an organization that does not exist and one the caller has no part in, so
// an outsider cannot tell the two apart.
const Want kNoOrg{404, R"({"error":"No such organization"})"};
const Want kNotOrgAdmin{403, R"({"error":"Organization administrators only"})"};
// Written by the route itself as "nobody" and capitalised by fail. The text differs from kSignIn,
// so a test can tell the handler's refusal from a guard's.
const Want kNobody{401, R"({"error":"Nobody"})"};
const Want kCrossOrigin{
    403,
    R"({"error":"Request from another site refused: use the dashboard at this server's own address"})"};

std::string boolText(bool b) { return b ? "true" : "false"; }

// Nothing is escaped, so the arguments must be free of quotes and backslashes. A call with
// "apikey:ops", true and "ops" gives {"email":"apikey:ops","serverAdmin":true,"key":"ops"}.
Want asCaller(const std::string& email, bool serverAdmin, const std::string& key = "") {
  return {200, R"({"email":")" + email + R"(","serverAdmin":)" + boolText(serverAdmin) +
                   R"(,"key":")" + key + R"("})"};
}

// The actor is the user's email for a session and "apikey:" with the key's name for a key.
Want inOrg(const std::string& org, bool admin, const std::string& actor) {
  return {200, R"({"org":")" + org + R"(","admin":)" + boolText(admin) + R"(,"actor":")" + actor +
                   R"("})"};
}

void expectReply(const Reply& r, const Want& want, const std::string& what) {
  EXPECT_EQ(r.status, want.status) << what;
  EXPECT_EQ(r.body, want.body + "\n") << what;
}

// Members and the organization key belong to the first only, so the second shows that rights do
// not carry over.
const std::string kOrgA = "0000000000aa";
const std::string kOrgB = "0000000000bb";

// Sends every caller to every path, eight callers by seven paths, so 56 requests. The state is set
// up once and the requests are all GET, so no row depends on an earlier one.
TEST(Guards, EachCallerReachesWhatItsGuardAllows) {
  TestServer ts(TestServer::testOptions(), guardRoutes);
  addOrg(ts, kOrgA);
  addOrg(ts, kOrgB);
  Account plain = addUser(ts, "plain@example.com", false);
  Account viewer = addUser(ts, "viewer@example.com", false);
  insertMember(ts, viewer.id, kOrgA, addRole(ts, kOrgA, false));
  // An administrator role deleted under its member: the member stays, without admin rights.
  Account orphan = addUser(ts, "orphan@example.com", false);
  // Made as an administrator's role, so that rights outliving its deletion would show as a 200 on
  // the admin path.
  std::string goneRole = addRole(ts, kOrgA, true);
  insertMember(ts, orphan.id, kOrgA, goneRole);
  // Only the role goes. The membership still names its ID, and the caller must come out as a plain
  // member, not as a stranger who gets 404.
  changeState(ts, [&](state& st) {
    std::erase_if(st.Roles, [&](const Role& r) { return r.ID == goneRole; });
  });
  Account orgAdmin = addUser(ts, "boss@example.com", false);
  insertMember(ts, orgAdmin.id, kOrgA, addRole(ts, kOrgA, true));
  Account root = addUser(ts, "root@example.com", true);
  KeyToken orgKey = insertKey(ts, kOrgA, "ci");
  KeyToken serverKey = insertKey(ts, "", "ops");

  // The order is that of the columns in Row::want. In the last path "-" stands for the key's own
  // organization: the key of kOrgA is answered as kOrgA, while signed-in users and the server-wide
  // key get 404.
  const std::array<std::string, 7> paths = {
      "/t/user",
      "/t/admin",
      "/t/adminuser",
      "/t/orgs/" + kOrgA + "/member",
      "/t/orgs/" + kOrgA + "/admin",
      "/t/orgs/" + kOrgB + "/admin",
      "/t/orgs/-/member",
  };
  struct Row {
    std::string caller;
    Headers headers;
    std::array<Want, 7> want;
  };
  // A request without a caller gets 401 before the organization is looked at. On /t/user and
  // /t/adminuser both keys get 401, because those guards want a signed-in person, while /t/admin
  // also takes the server-wide key. A server administrator counts as administrator of both
  // organizations without being a member.
  const std::vector<Row> rows = {
      {"nobody", {}, {kSignIn, kSignIn, kSignIn, kSignIn, kSignIn, kSignIn, kSignIn}},
      {"plain user",
       cookieOf(plain.cookie),
       {asCaller("plain@example.com", false), kNotServerAdmin, kNotServerAdmin, kNoOrg, kNoOrg,
        kNoOrg, kNoOrg}},
      {"member with a plain role",
       cookieOf(viewer.cookie),
       {asCaller("viewer@example.com", false), kNotServerAdmin, kNotServerAdmin,
        inOrg(kOrgA, false, "viewer@example.com"), kNotOrgAdmin, kNoOrg, kNoOrg}},
      {"member whose role was deleted",
       cookieOf(orphan.cookie),
       {asCaller("orphan@example.com", false), kNotServerAdmin, kNotServerAdmin,
        inOrg(kOrgA, false, "orphan@example.com"), kNotOrgAdmin, kNoOrg, kNoOrg}},
      {"organization administrator",
       cookieOf(orgAdmin.cookie),
       {asCaller("boss@example.com", false), kNotServerAdmin, kNotServerAdmin,
        inOrg(kOrgA, true, "boss@example.com"), inOrg(kOrgA, true, "boss@example.com"), kNoOrg,
        kNoOrg}},
      {"server administrator",
       cookieOf(root.cookie),
       {asCaller("root@example.com", true), asCaller("root@example.com", true),
        asCaller("root@example.com", true), inOrg(kOrgA, true, "root@example.com"),
        inOrg(kOrgA, true, "root@example.com"), inOrg(kOrgB, true, "root@example.com"), kNoOrg}},
      {"organization key",
       bearerOf(orgKey.token()),
       {kSignIn, kSignIn, kSignIn, inOrg(kOrgA, true, "apikey:ci"), inOrg(kOrgA, true, "apikey:ci"),
        kNoOrg, inOrg(kOrgA, true, "apikey:ci")}},
      {"server-wide key",
       bearerOf(serverKey.token()),
       {kSignIn, asCaller("apikey:ops", true, "ops"), kSignIn, inOrg(kOrgA, true, "apikey:ops"),
        inOrg(kOrgA, true, "apikey:ops"), inOrg(kOrgB, true, "apikey:ops"), kNoOrg}},
  };
  for (const Row& row : rows) {
    for (size_t i = 0; i < paths.size(); ++i) {
      expectReply(ts.call("GET", paths[i], "", row.headers), row.want[i],
                  row.caller + " on " + paths[i]);
    }
  }
}

TEST(Guards, PrincipalComesFromALiveSessionFirstThenTheKey) {
  TestServer ts(TestServer::testOptions(), guardRoutes);
  addOrg(ts, kOrgA);
  Account alice = addUser(ts, "alice@example.com", false);
  // Belongs to the same user as the live session, so only its expiry can make the outcome differ.
  std::string expired = insertSession(ts, alice.id, Time::now().add(-hours(1)));
  Account ghost = addUser(ts, "ghost@example.com", true);
  // Removes the user but not the session, so the cookie still names a session whose owner is gone.
  // The user was a server administrator, and none of that may survive.
  changeState(ts, [&](state& st) {
    std::erase_if(st.Users, [&](const User& u) { return u.ID == ghost.id; });
  });
  KeyToken key = insertKey(ts, "", "ops");
  // Keeps the real key's ID with another secret, so a lookup by ID alone would let it in.
  KeyToken wrong{key.id, randHex(16)};
  const Want byKey = asCaller("apikey:ops", true, "ops");
  const Want byAlice = asCaller("alice@example.com", false);

  struct Case {
    std::string what;
    Headers headers;
    Want want;
  };
  // A live session wins over a key, and a dead one falls back to the key. Only the first session
  // cookie is looked at: a bogus one is not rescued by a good one after it. The bare key passes
  // because a header without the exact prefix is read whole; with "bearer " in front, that word
  // becomes part of the token and spoils it.
  const std::vector<Case> cases = {
      {"session and key",
       {{"Cookie", alice.cookie}, {"Authorization", "Bearer " + key.token()}},
       byAlice},
      {"expired session and key",
       {{"Cookie", expired}, {"Authorization", "Bearer " + key.token()}},
       byKey},
      {"expired session alone", cookieOf(expired), kNobody},
      {"deleted user's session alone", cookieOf(ghost.cookie), kNobody},
      {"deleted user's session and key",
       {{"Cookie", ghost.cookie}, {"Authorization", "Bearer " + key.token()}},
       byKey},
      {"first of two session cookies counts", cookieOf(alice.cookie + "; lf_session=0123abcd"),
       byAlice},
      {"bogus first session cookie", cookieOf("lf_session=0123abcd; " + alice.cookie), kNobody},
      {"key", bearerOf(key.token()), byKey},
      {"key without the Bearer prefix", {{"Authorization", key.token()}}, byKey},
      {"key with a lower-case prefix", {{"Authorization", "bearer " + key.token()}}, kNobody},
      {"key with an extra part", bearerOf(key.token() + "_x"), kNobody},
      {"key with an empty extra part", bearerOf(key.token() + "_"), kNobody},
      {"key without its secret", bearerOf(std::string(kAPIKeyMarker) + key.id), kNobody},
      {"key with a wrong secret", bearerOf(wrong.token()), kNobody},
      {"key without the marker", bearerOf(key.id + "_" + key.secret), kNobody},
  };
  // Held until the next save of any kind.
  auto lastUsed = [&] { return heldState(ts).APIKeys.at(0).LastUsed; };
  // Must come before the loop, whose good keys set the time of last use. Afterwards a zero time
  // could no longer show that the refused key left no trace.
  ASSERT_EQ(ts.call("GET", "/t/who", "", bearerOf(wrong.token())).status, 401);
  EXPECT_TRUE(lastUsed().isZero()) << "a refused key must not count as used";

  for (const Case& c : cases) {
    expectReply(ts.call("GET", "/t/who", "", c.headers), c.want, c.what);
  }

  // The loop has already used the key, so the time is taken afresh: a stamp left over from the
  // loop would be earlier and fail the check below.
  Time before = Time::now();
  expectReply(ts.call("GET", "/t/who", "", bearerOf(key.token())), byKey, "key again");
  EXPECT_FALSE(lastUsed().before(before));
}

TEST(Guards, ACookieDoesNotAuthenticateAChangeTheBrowserSaysCameFromAnotherOrigin) {
  TestServer ts(TestServer::testOptions(), guardRoutes);
  addOrg(ts, kOrgA);
  // A server administrator passes the guards on all the routes used here, so a refusal can only
  // come from the origin check.
  Account root = addUser(ts, "root@example.com", true);
  KeyToken key = insertKey(ts, "", "ops");
  const std::string self = "http://127.0.0.1:" + std::to_string(ts.port());
  const Want byRoot = asCaller("root@example.com", true);

  struct Case {
    std::string what;
    std::string method, path;
    Headers headers;  // besides the administrator's cookie, unless "key" is in the name
    Want want;
  };
  // Sec-Fetch-Site decides when it is sent: "same-origin" and "none" pass, "same-site" and
  // "cross-site" do not. Without it Origin must match scheme, host and port, ignoring case and
  // with port 80 implied for http. A request with neither header passes, as does a GET. On /t/who
  // the cookie is merely disregarded, which gives "Nobody" instead of 403, and a key works from
  // anywhere.
  const std::vector<Case> cases = {
      {"cross-site POST", "POST", "/t/user", {{"Sec-Fetch-Site", "cross-site"}}, kCrossOrigin},
      {"sibling host POST", "POST", "/t/user", {{"Sec-Fetch-Site", "same-site"}}, kCrossOrigin},
      {"cross-site DELETE", "DELETE", "/t/admin", {{"Sec-Fetch-Site", "cross-site"}}, kCrossOrigin},
      {"cross-site PUT on an org route",
       "PUT",
       "/t/orgs/" + kOrgA + "/admin",
       {{"Sec-Fetch-Site", "cross-site"}},
       kCrossOrigin},
      {"cross-site POST to a route that resolves its caller",
       "POST",
       "/t/who",
       {{"Sec-Fetch-Site", "cross-site"}},
       kNobody},
      {"other Origin", "POST", "/t/user", {{"Origin", "http://app.example.com"}}, kCrossOrigin},
      {"same host, other port",
       "POST",
       "/t/user",
       {{"Origin", "http://127.0.0.1:1"}},
       kCrossOrigin},
      {"opaque Origin", "POST", "/t/user", {{"Origin", "null"}}, kCrossOrigin},
      {"Origin with a path", "POST", "/t/user", {{"Origin", self + "/x"}}, kCrossOrigin},
      {"same-origin POST", "POST", "/t/user", {{"Sec-Fetch-Site", "same-origin"}}, byRoot},
      {"typed by the user", "POST", "/t/user", {{"Sec-Fetch-Site", "none"}}, byRoot},
      {"Sec-Fetch-Site before Origin",
       "POST",
       "/t/user",
       {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://app.example.com"}},
       byRoot},
      {"own Origin", "POST", "/t/user", {{"Origin", self}}, byRoot},
      {"own Origin in capitals",
       "POST",
       "/t/user",
       {{"Origin", "HTTP://127.0.0.1:" + std::to_string(ts.port())}},
       byRoot},
      {"default port written out",
       "POST",
       "/t/user",
       {{"Host", "lanterfell.example"}, {"Origin", "http://lanterfell.example:80"}},
       byRoot},
      {"script without either header", "POST", "/t/user", {}, byRoot},
      {"cross-site GET", "GET", "/t/user", {{"Sec-Fetch-Site", "cross-site"}}, byRoot},
      {"cross-site POST by key",
       "POST",
       "/t/who",
       {{"Sec-Fetch-Site", "cross-site"}, {"Authorization", "Bearer " + key.token()}},
       asCaller("apikey:ops", true, "ops")},
  };
  for (const Case& c : cases) {
    Headers headers = c.headers;
    // The cookie is left out by the case's name, so a new case must not contain the letters "key"
    // by chance, as "monkey" would.
    if (c.what.find("key") == std::string::npos) {
      headers.emplace_back("Cookie", root.cookie);
    }
    expectReply(ts.call(c.method, c.path, "", headers), c.want, c.what);
  }
}

// Runs against the standard routes, where the table above used routes of its own.
TEST(Guards, ACrossSitePlainTextPostCreatesNoAdministrator) {
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  const std::string body =
      R"({"email":"evil@example.com","password":"longenough1","serverAdmin":true})";
  // Copied before same-origin is added to the administrator's headers below, so the forged request
  // carries only its own origin.
  Headers forged = admin;
  // A browser sends a plain text POST across origins without asking the server first, so the
  // server itself has to refuse it. "same-site" is what it reports for a page on a sibling host.
  forged.insert(forged.end(), {{"Content-Type", "text/plain"},
                               {"Origin", "http://published.example.com"},
                               {"Sec-Fetch-Site", "same-site"}});
  EXPECT_EQ(ts.call("POST", "/api/admin/users", body, forged).status, 403);
  // The one user is the administrator made by adminCookie; the status alone would not show that
  // nothing was stored.
  EXPECT_EQ(stateOf(ts).Users.size(), 1u);

  admin.emplace_back("Sec-Fetch-Site", "same-origin");
  // The same body succeeds from the dashboard's own origin, which proves that the 403 was not
  // caused by its content.
  EXPECT_EQ(ts.call("POST", "/api/admin/users", body, admin).status, 200);
  EXPECT_EQ(stateOf(ts).Users.size(), 2u);
}

}  // namespace
}  // namespace lf::test
