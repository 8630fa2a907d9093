// Mappings through HTTP: create, change, delete and signing out visitors; what is stored, what
// is answered, which secrets stay hashed, when visitor sign-ins are revoked, and what each
// change leaves in the store, the configuration version and the audit log.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/dbfile.hpp"
#include "api/fixtures.hpp"
#include "api/harness.hpp"
#include "base/bcrypt.hpp"

namespace lf::test {
namespace {

using boost::json::array;
using boost::json::object;

// The tests send HTTP requests to a running test server as its administrator, then compare each
// answer with the stored state, the raw database rows and the audit log. The fixture signs in,
// prepares an organization and wraps the calls, keeping the bodies of replies so that a test can
// search them later. Tests about counters read the configuration version or sign-in epoch before a
// step and compare afterwards, so they check the size of the step and not an absolute version.
const std::string kPassword = "correct-battery-staple";
const std::string kPin = "73051986";

// The port is the target's own, separate from the mapping's port in tcpBody and webBody. It is
// only stored as data here: no test connects to it.
object target(int64_t port = 5432) {
  return object{{"siteId", "s1"}, {"host", "127.0.0.1"}, {"port", port}};
}

object tcpBody(int64_t port) {
  return object{{"proto", "tcp"},
                {"edgeId", "e1"},
                {"port", port},
                {"enabled", true},
                {"targets", array{target()}}};
}

// The port stays at 443, so the host name is what distinguishes these mappings. It also serves as
// the name of a mapping sent without one, as the audit rows of the revoke test show.
object webBody(const std::string& hostname) {
  return object{{"proto", "https"},     {"edgeId", "e1"},  {"port", 443},
                {"hostname", hostname}, {"enabled", true}, {"targets", array{target(8080)}}};
}

struct Row {
  std::string kind, id, data;
};

// Reads the database file itself instead of the decoded state, so a plain-text secret or a
// leftover row shows up even where decoding would drop it. The query sets no order, so callers
// must not rely on one.
std::vector<Row> entityRows(TestServer& ts) {
  std::vector<Row> rows;
  auto disk = openDisk(ts.dir());
  forEachRow(disk, "SELECT kind, id, data FROM entities", [&](const sqlite::Stmt& row) {
    rows.push_back({row.text(0), row.text(1), row.text(2)});
  });
  return rows;
}

class MappingsAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sign-in comes before the state is read, because the organization and user ids below are
    // taken from that state.
    cookie = adminCookie(ts);
    state st = stateOf(ts);
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with an empty
    // organization id.
    ASSERT_FALSE(st.Orgs.empty());
    org = st.Orgs[0].ID;
    adminID = st.Users.at(0).ID;
    addEdgeSiteAndDomain(ts, org);
  }

  // The path is what follows "/mappings", so it is empty for a create and starts with a slash
  // otherwise. A null body sends an empty request. The organization is fixed to the fixture's own;
  // a test that needs another one calls the server directly.
  Reply send(const std::string& method, const std::string& path, const object* body = nullptr) {
    Reply r = ts.call(method, "/api/orgs/" + org + "/mappings" + path,
                      body ? boost::json::serialize(*body) : "", cookieOf(cookie));
    replies.push_back(r.body);
    return r;
  }
  Reply create(const object& body) { return send("POST", "", &body); }
  Reply change(const std::string& id, const object& body) { return send("PUT", "/" + id, &body); }

  // Creates the mapping and gives its id; fails the test when the server refuses it.
  std::string created(const object& body) { return createdID(create(body)); }

  int64_t version() { return stateOf(ts).Version; }
  // Gives -1 for an unknown id, which matches none of the epochs expected here, so a vanished
  // mapping fails the comparison. The state is held in a local because the pointer refers into it.
  int64_t epochOf(const std::string& id) {
    state st = stateOf(ts);
    const model::Mapping* m = findIn(st.Mappings, id);
    return m ? m->AuthEpoch : -1;
  }

  TestServer ts;
  std::string cookie, org, adminID;
  std::vector<std::string> replies;
};

TEST_F(MappingsAPI, CreateStoresTheValidatedMappingAndAnswersWithIt) {
  int64_t before = version();
  object body = tcpBody(8000);
  // The id, epoch and organization in the body are not the client's to choose. The checks below
  // expect a generated id of 12 lowercase hex digits, epoch 0 and the organization from the path.
  body["id"] = "chosen-by-me";
  body["authEpoch"] = 7;
  body["orgId"] = "someone-else";
  body["portEnd"] = 8010;
  Reply r = create(body);
  ASSERT_EQ(r.status, 200) << r.body;

  state st = stateOf(ts);
  ASSERT_EQ(st.Mappings.size(), 1u);
  const model::Mapping& m = st.Mappings[0];
  // The answer must be the stored mapping byte for byte plus a newline, so defaults filled in by
  // the server appear in it too.
  EXPECT_EQ(r.body, json::encode(m) + "\n");
  EXPECT_EQ(m.ID.size(), 12u);
  EXPECT_EQ(m.ID.find_first_not_of("0123456789abcdef"), std::string::npos) << m.ID;
  EXPECT_EQ(m.AuthEpoch, 0);
  EXPECT_EQ(m.OrgID, org);
  EXPECT_EQ(m.BindIP, "0.0.0.0");
  EXPECT_EQ(m.Name, "tcp 0.0.0.0:8000-8010");
  EXPECT_EQ(st.Version, before + 1);
  EXPECT_EQ(auditRows(ts, "mapping.create"),
            (std::vector<AuditRow>{
                {org, std::string(kAdminEmail), "mapping.create", "tcp 0.0.0.0:8000-8010"}}));
}

TEST_F(MappingsAPI, RefusedCreatesChangeNothing) {
  object noTargets = tcpBody(8000);
  noTargets["targets"] = array{};
  // A string where a number belongs fails while the body is decoded, hence the general message
  // instead of one about the port.
  object wrongType = tcpBody(8000);
  wrongType["port"] = "8000";
  object shortPassword = webBody("app.example.com");
  shortPassword["newPassword"] = "12345";
  const std::pair<object, std::string> cases[] = {
      {noTargets, "Add at least one target"},
      {wrongType, "Invalid request body"},
      {shortPassword, "A resource password needs at least 6 characters"},
  };
  int64_t before = version();
  for (const auto& [body, message] : cases) {
    Reply r = create(body);
    EXPECT_EQ(r.status, 400) << message;
    EXPECT_EQ(r.body, errorBody(message));
  }
  Reply collides = create(tcpBody(9000));
  ASSERT_EQ(collides.status, 200);
  Reply again = create(tcpBody(9000));
  EXPECT_EQ(again.status, 400);
  // Compared as parsed JSON, so the way the quotes inside the message are escaped does not matter.
  EXPECT_EQ(again.json(),
            (object{{"error",
                     "TCP port 9000 on 0.0.0.0 is already used by \"tcp 0.0.0.0:9000\". Choose "
                     "another port or address."}}));
  // Of the five creates only the first one on port 9000 succeeded, so one mapping, one version
  // step and one audit row are expected.
  state st = stateOf(ts);
  EXPECT_EQ(st.Mappings.size(), 1u);
  EXPECT_EQ(st.Version, before + 1);
  EXPECT_TRUE(st.Secrets.empty());
  EXPECT_EQ(auditRows(ts, "mapping.create").size(), 1u);
}

TEST_F(MappingsAPI, PasswordAndPinAreKeptOnlyAsHashes) {
  object body = webBody("app.example.com");
  body["auth"] = object{{"password", true}, {"pin", true}};
  body["newPassword"] = kPassword;
  body["newPin"] = kPin;
  Reply r = create(body);
  ASSERT_EQ(r.status, 200) << r.body;
  // The parsed reply needs a name of its own: auth below is a reference into it and would dangle
  // if taken from a temporary.
  json::Value reply = r.json();
  const auto& auth = reply.as_object().at("auth").as_object();
  EXPECT_TRUE(auth.at("password").as_bool());
  EXPECT_TRUE(auth.at("pin").as_bool());
  std::string id(r.json().as_object().at("id").as_string());

  // A change without new secrets and a sign-out add two more replies to search, from requests
  // where the server works with hashes it already holds.
  body["hostname"] = "shop.example.com";
  body.erase("newPassword");
  body.erase("newPin");
  ASSERT_EQ(change(id, body).status, 200);
  ASSERT_EQ(send("POST", "/" + id + "/revoke").status, 200);

  for (const std::string& text : replies) {
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    EXPECT_EQ(text.find(kPin), std::string::npos) << text;
  }
  // Without this flag the hash checks would pass unnoticed if no secret row existed at all.
  bool sawSecret = false;
  for (const Row& row : entityRows(ts)) {
    EXPECT_EQ(row.data.find(kPassword), std::string::npos) << row.kind << " " << row.id;
    EXPECT_EQ(row.data.find(kPin), std::string::npos) << row.kind << " " << row.id;
    if (row.kind == "secret") {
      sawSecret = true;
      EXPECT_EQ(row.id, id);
      Secret sec;
      ASSERT_TRUE(json::decode(row.data, sec)) << row.data;
      // The prefix marks a bcrypt hash of version 2b with cost 10. The matches below then prove
      // that each hash belongs to its own secret and that the two were not swapped.
      EXPECT_TRUE(sec.PasswordHash.starts_with("$2b$10$")) << sec.PasswordHash;
      EXPECT_TRUE(sec.PinHash.starts_with("$2b$10$")) << sec.PinHash;
      EXPECT_TRUE(bcryptMatches(kPassword, sec.PasswordHash));
      EXPECT_TRUE(bcryptMatches(kPin, sec.PinHash));
    }
  }
  EXPECT_TRUE(sawSecret) << "no secret row in the store";
  for (const AuditRow& a : auditRows(ts)) {
    EXPECT_EQ(a.detail.find(kPassword), std::string::npos) << a.action;
  }
}

TEST_F(MappingsAPI, SwitchingThePasswordOnWithoutOneLeavesItOff) {
  object body = webBody("app.example.com");
  // Both switches are on but no password or PIN comes with them. With no hash to check against,
  // the server answers with both off and stores no secret.
  body["auth"] = object{{"password", true}, {"pin", true}};
  Reply r = create(body);
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value reply = r.json();
  const auto& auth = reply.as_object().at("auth").as_object();
  EXPECT_FALSE(auth.at("password").as_bool());
  EXPECT_FALSE(auth.at("pin").as_bool());
  EXPECT_TRUE(stateOf(ts).Secrets.empty());
}

TEST_F(MappingsAPI, AuthEpochRisesWhenVisitorsMustSignInAgain) {
  std::string other = insertUser(ts, "bob@example.com", "");
  insertMember(ts, other, org, roleNamed(ts, org, "Member"));
  object auth{
      {"sso", true}, {"pin", true}, {"allowedUsers", array{adminID.c_str(), other.c_str()}}};
  object body = webBody("app.example.com");
  body["auth"] = auth;
  body["newPin"] = "4321";
  std::string id = created(body);
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(epochOf(id), 0);

  // Uses EXPECT because the ASSERT macros return without a value, which a lambda returning a Reply
  // cannot do.
  auto put = [&](const object& b) {
    Reply r = change(id, b);
    EXPECT_EQ(r.status, 200) << r.body;
    return r;
  };
  // Returns a copy, since the state it is found in ends with the call. Empty means that the
  // mapping has no secret record.
  auto secretOf = [&]() -> std::optional<Secret> {
    state st = stateOf(ts);
    auto it = st.Secrets.find(id);
    return it == st.Secrets.end() ? std::nullopt : std::optional<Secret>(it->second);
  };

  put(body);  // the same PIN again still counts as a new one
  EXPECT_EQ(epochOf(id), 1);

  // Leaving newPin out keeps the stored PIN. The epoch of 99 sent along must be ignored, so the
  // value stays at 1.
  body.erase("newPin");
  body["auth"].as_object()["sessionHours"] = 24;
  body["authEpoch"] = 99;
  Reply kept = put(body);
  EXPECT_EQ(epochOf(id), 1) << "the session length alone is no change";
  EXPECT_TRUE(kept.json().as_object().at("auth").as_object().at("pin").as_bool());

  // The same two users as before, in reverse. The lists are compared in order, so this counts as a
  // change and the epoch goes from 1 to 2.
  body["auth"].as_object()["allowedUsers"] = array{other.c_str(), adminID.c_str()};
  put(body);
  EXPECT_EQ(epochOf(id), 2) << "a new order of allowed users";

  body["auth"].as_object()["password"] = true;
  body["newPassword"] = kPassword;
  put(body);
  EXPECT_EQ(epochOf(id), 3);
  ASSERT_TRUE(secretOf());
  EXPECT_FALSE(secretOf()->PasswordHash.empty());

  // An empty newPassword removes the stored hash, unlike a missing one, which keeps it. The body
  // still asks for the password to be on, yet the answer has it off; the PIN hash is untouched.
  body["newPassword"] = "";
  Reply removed = put(body);
  EXPECT_EQ(epochOf(id), 4);
  EXPECT_FALSE(removed.json().as_object().at("auth").as_object().at("password").as_bool());
  ASSERT_TRUE(secretOf());
  EXPECT_EQ(secretOf()->PasswordHash, "");
  EXPECT_FALSE(secretOf()->PinHash.empty());

  // The password was already off after the previous step, so switching off the PIN is the one
  // effective change and moves the epoch from 4 to 5.
  body.erase("newPassword");
  body["auth"].as_object()["password"] = false;
  body["auth"].as_object()["pin"] = false;
  put(body);
  EXPECT_EQ(epochOf(id), 5) << "the PIN switched off";
  EXPECT_FALSE(secretOf()) << "no hash left, so no secret";

  put(body);
  EXPECT_EQ(epochOf(id), 5) << "nothing changed";
  // Every one of the seven puts is audited, including the two that left the epoch alone.
  EXPECT_EQ(auditRows(ts, "mapping.update").size(), 7u);
}

TEST_F(MappingsAPI, ChangeKeepsPositionAndCompanions) {
  std::string a = created(tcpBody(8001));
  object webB = webBody("b.example.com");
  webB["auth"] = object{{"password", true}};
  webB["newPassword"] = kPassword;
  std::string b = created(webB);
  std::string c = created(tcpBody(8003));
  ASSERT_FALSE(a.empty() || b.empty() || c.empty());
  // Links and totals are written straight into the state, giving the mapping in the middle
  // something to keep on a change and lose on a delete. Mapping a gets a link as well, to show
  // that a delete takes only its own.
  changeState(ts, [&](state& st) {
    for (const auto& [id, mapping] : {std::pair{"share-a", a}, std::pair{"share-b", b}}) {
      ShareLink link;
      link.ID = id;
      link.MappingID = mapping;
      link.OrgID = org;
      st.Shares.push_back(link);
    }
    st.Totals[b] = Total{3, 100, 200};
  });

  // Read after the direct state change, so that only the requests below count towards the version.
  int64_t before = version();
  webB["name"] = "Shop";
  webB.erase("newPassword");
  Reply r = change(b, webB);
  ASSERT_EQ(r.status, 200) << r.body;
  state st = stateOf(ts);
  ASSERT_EQ(st.Mappings.size(), 3u);
  // The changed mapping sits between two others, so removing and appending it again would show up
  // as a different order.
  EXPECT_EQ(st.Mappings[0].ID, a);
  EXPECT_EQ(st.Mappings[1].ID, b);
  EXPECT_EQ(st.Mappings[2].ID, c);
  EXPECT_EQ(st.Mappings[1].Name, "Shop");
  EXPECT_EQ(r.body, json::encode(st.Mappings[1]) + "\n");
  EXPECT_TRUE(st.Mappings[1].Auth.Password) << "the password is kept";
  EXPECT_EQ(st.Shares.size(), 2u);
  EXPECT_EQ(st.Totals.count(b), 1u);
  EXPECT_EQ(st.Version, before + 1);
  EXPECT_EQ(auditRows(ts, "mapping.update"),
            (std::vector<AuditRow>{{org, std::string(kAdminEmail), "mapping.update", "Shop"}}));

  Reply gone = send("DELETE", "/" + b);
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, kOKBody);
  st = stateOf(ts);
  ASSERT_EQ(st.Mappings.size(), 2u);
  EXPECT_EQ(st.Mappings[0].ID, a);
  EXPECT_EQ(st.Mappings[1].ID, c);
  EXPECT_EQ(st.Secrets.count(b), 0u);
  EXPECT_EQ(st.Totals.count(b), 0u);
  ASSERT_EQ(st.Shares.size(), 1u);
  EXPECT_EQ(st.Shares[0].MappingID, a);
  EXPECT_EQ(st.Version, before + 2);
  // The secret row has the mapping's id, so this also catches a hash left behind on disk after the
  // decoded state has dropped it.
  for (const Row& row : entityRows(ts)) {
    EXPECT_NE(row.id, b) << "a " << row.kind << " row of the deleted mapping is left";
  }
  EXPECT_EQ(auditRows(ts, "mapping.delete"),
            (std::vector<AuditRow>{{org, std::string(kAdminEmail), "mapping.delete", "Shop"}}));
}

TEST_F(MappingsAPI, RevokeRaisesTheEpochEachTime) {
  std::string id = created(webBody("app.example.com"));
  ASSERT_FALSE(id.empty());
  int64_t before = version();
  // No visitor has signed in, yet each call counts: the epoch goes from 0 to 2, with one version
  // step and one audit row per call.
  for (int i = 0; i < 2; ++i) {
    Reply r = send("POST", "/" + id + "/revoke");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kOKBody);
  }
  EXPECT_EQ(epochOf(id), 2);
  EXPECT_EQ(version(), before + 2);
  AuditRow row{org, std::string(kAdminEmail), "mapping.signout-visitors", "app.example.com"};
  EXPECT_EQ(auditRows(ts, "mapping.signout-visitors"), std::vector<AuditRow>(2, row));

  // This body carries no epoch, so a server that took it from the request would fall back to 0 and
  // make revoked sign-ins valid again.
  object body = webBody("app.example.com");
  Reply r = change(id, body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(epochOf(id), 2) << "a change keeps the epoch it had";
}

TEST_F(MappingsAPI, MappingsOfOtherOrganizationsAreNotFound) {
  std::string ours = created(tcpBody(8000));
  ASSERT_FALSE(ours.empty());
  // The other organization's mapping is a copy of ours with its own id, owner and port, so the
  // request can fail only on ownership and not on a malformed entry.
  changeState(ts, [&](state& st) {
    Org o;
    o.ID = "otherorg0001";
    o.Name = "Other";
    st.Orgs.push_back(o);
    model::Mapping m = st.Mappings[0];
    m.ID = "theirs000001";
    m.OrgID = o.ID;
    m.Port = 9000;
    st.Mappings.push_back(m);
  });
  state before = stateOf(ts);
  object body = tcpBody(8100);
  auto at = [&](const std::string& orgID, const std::string& id) {
    return "/api/orgs/" + orgID + "/mappings/" + id;
  };
  // The calls cover a foreign id under our organization, an id that does not exist, and our id
  // under the other organization. All get the same answer, so it does not reveal whether an id
  // exists elsewhere.
  const std::pair<std::string, std::string> calls[] = {
      {"PUT", at(org, "theirs000001")},
      {"DELETE", at(org, "theirs000001")},
      {"POST", at(org, "theirs000001") + "/revoke"},
      {"PUT", at(org, "nosuchthing0")},
      {"DELETE", at("otherorg0001", ours)},
      {"POST", at("otherorg0001", ours) + "/revoke"},
  };
  for (const auto& [method, path] : calls) {
    Reply r = ts.call(method, path, method == "PUT" ? boost::json::serialize(body) : "",
                      cookieOf(cookie));
    EXPECT_EQ(r.status, 404) << method << " " << path;
    EXPECT_EQ(r.body, errorBody("No such port")) << method << " " << path;
  }
  // Comparing the whole encoded state also covers the version and the mapping of the other
  // organization.
  EXPECT_EQ(json::encode(stateOf(ts)), json::encode(before));
}

TEST_F(MappingsAPI, BadPasswordsAndPinsAreRefusedBeforeAnythingChanges) {
  struct Case {
    std::optional<std::string> password, pin;
    std::string message;
  };
  // With both values bad, the password is the one reported. The last case pairs a password of just
  // the minimum length with a bad PIN, so a server that stored the password before checking the
  // PIN would be caught.
  const Case cases[] = {
      {"12345", std::nullopt, "A resource password needs at least 6 characters"},
      {"12345", "12", "A resource password needs at least 6 characters"},
      {std::nullopt, "123", "A PIN is 4 to 12 digits."},
      {std::nullopt, "1234567890123", "A PIN is 4 to 12 digits."},
      {std::nullopt, "12a4", "A PIN is digits only"},
      {"123456", "12 34", "A PIN is digits only"},
  };
  std::string id = created(webBody("app.example.com"));
  ASSERT_FALSE(id.empty());
  state before = stateOf(ts);
  for (const Case& c : cases) {
    // The host name differs from the existing mapping's, so the create cannot fail on a clash and
    // a change that slipped through would alter the state.
    object body = webBody("other.example.com");
    body["auth"] = object{{"password", true}, {"pin", true}};
    if (c.password) {
      body["newPassword"] = *c.password;
    }
    if (c.pin) {
      body["newPin"] = *c.pin;
    }
    // Create and change must refuse alike. Both requests are sent before the first reply is
    // checked.
    for (Reply r : {create(body), change(id, body)}) {
      EXPECT_EQ(r.status, 400) << c.message;
      EXPECT_EQ(r.body, errorBody(c.message));
    }
  }
  EXPECT_EQ(json::encode(stateOf(ts)), json::encode(before));
  EXPECT_TRUE(auditRows(ts, "mapping.update").empty());
}

}  // namespace
}  // namespace lf::test
