// API keys through the API: a key shown once and kept as a digest, listed without it, its last
// use, revocation by its owner only, server keys for signed-in administrators only, and what an
// organization key may reach with the bearer header.

#include <gtest/gtest.h>

#include <regex>

#include "api/fixtures.hpp"
#include "base/crypto.hpp"

namespace lf::test {
namespace {

// The tests create keys with issue, then use the returned text as a bearer header and watch which
// routes open to it. Reply, stored state, listing and audit rows are compared, because a route may
// answer OK without having changed anything. A key reads "lfk_", 8 hex digits of id, "_" and 48
// hex digits of secret, and several checks cut it at those positions. The constant is the time a
// key shows as its last use before it has been used.
const std::string kZeroTime = "0001-01-01T00:00:00Z";

struct Issued {
  std::string id, key;
};

// The status check does not stop the test. If the reply has no key, both fields come back empty,
// so the caller's own checks fail instead of a JSON lookup throwing.
Issued issue(TestServer& ts, const std::string& path, const std::string& name, const Headers& who) {
  Reply r = ts.call("POST", path, nameBody(name), who);
  EXPECT_EQ(r.status, 200) << r.body;
  json::Value v = r.json();
  if (!v.is_object() || !v.as_object().contains("key")) {
    return {};
  }
  return {std::string(v.at("id").as_string()), std::string(v.at("key").as_string())};
}

json::Value listed(TestServer& ts, const std::string& path, const Headers& who) {
  Reply r = ts.call("GET", path, "", who);
  EXPECT_EQ(r.status, 200) << r.body;
  return r.json();
}

TEST(APIKeys, AnOrganizationKeyIsShownOnceAndListedWithoutItsDigest) {
  TwoOrgs t;
  Issued k = issue(t.ts, t.path("/apikeys"), "  ci  ", t.admin);
  ASSERT_TRUE(std::regex_match(k.key, std::regex("lfk_[0-9a-f]{8}_[0-9a-f]{48}"))) << k.key;
  // The id starts after the 4 characters of "lfk_" and is 8 long, so the secret begins at 4 + 8 +
  // 1 = 13.
  EXPECT_EQ(k.key.substr(4, 8), k.id);
  // The state needs a name of its own because stored points into it.
  state st = stateOf(t.ts);
  const APIKey* stored = findIn(st.APIKeys, k.id);
  ASSERT_NE(stored, nullptr);
  // The digest covers the 48 secret digits alone, without the prefix or the id.
  EXPECT_EQ(stored->Hash, sha256Hex(k.key.substr(13))) << "only the secret's digest is kept";
  EXPECT_EQ(stored->OrgID, t.org);
  EXPECT_EQ(stored->Name, "ci");

  json::Value list = listed(t.ts, t.path("/apikeys"), t.admin);
  ASSERT_EQ(list.as_array().size(), 1u);
  EXPECT_EQ(list.at(0).at("hash").as_string(), "");
  EXPECT_EQ(list.at(0).at("lastUsed").as_string(), kZeroTime);
  EXPECT_EQ(list.at(0).at("name").as_string(), "ci");
  EXPECT_TRUE(listed(t.ts, t.path("/apikeys", t.other), t.admin).as_array().empty());
  EXPECT_EQ(auditRows(t.ts, "apikey.create"),
            (std::vector<AuditRow>{{t.org, std::string(kAdminEmail), "apikey.create", "ci"}}));

  // First use of the key. The "-" in the path stands for the organization the key belongs to, so
  // the caller needs no id.
  EXPECT_EQ(t.ts.call("GET", "/api/orgs/-/state", "", bearerOf(k.key)).status, 200);
  json::Value used = listed(t.ts, "/api/orgs/-/apikeys", bearerOf(k.key));
  EXPECT_NE(used.at(0).at("lastUsed").as_string(), kZeroTime);

  // A key issued by a key names that key as the actor.
  issue(t.ts, "/api/orgs/-/apikeys", "deploy", bearerOf(k.key));
  // Rows come in the order they were written, so the last one belongs to "deploy". A key has no
  // email, so its name with a prefix takes that place.
  EXPECT_EQ(auditRows(t.ts, "apikey.create").back().actor, "apikey:ci");
}

TEST(APIKeys, CreationNeedsAName) {
  TwoOrgs t;
  for (const std::string& path : {t.path("/apikeys"), std::string("/api/admin/apikeys")}) {
    // A name of only spaces counts as missing, the same as no name at all. A number in its place
    // fails earlier, while the body is decoded, and so gets a different message.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {nameBody("   "), "Name is required"},
        {"{}", "Name is required"},
        {R"({"name":7})", "Invalid request body"},
    };
    for (const auto& [body, message] : rows) {
      Reply r = t.ts.call("POST", path, body, t.admin);
      EXPECT_EQ(r.status, 400) << path << " " << body;
      EXPECT_EQ(r.body, errorBody(message)) << path << " " << body;
    }
  }
  EXPECT_TRUE(stateOf(t.ts).APIKeys.empty());
}

TEST(APIKeys, AnOrganizationKeyReachesItsOwnOrganizationOnly) {
  TwoOrgs t;
  Headers key = bearerOf(issue(t.ts, t.path("/apikeys"), "ci", t.admin).key);
  // Two kinds of refusal: another organization answers 404, as if it did not exist, while routes
  // meant for a signed-in user answer 401. An empty message means that only the status is
  // compared.
  const std::vector<std::tuple<std::string, std::string, long, std::string>> rows = {
      {"GET", t.path("/state"), 200, ""},
      {"GET", "/api/orgs/-/apikeys", 200, ""},
      {"GET", t.path("/state", t.other), 404, "No such organization"},
      {"GET", t.path("/apikeys", t.other), 404, "No such organization"},
      {"GET", "/api/me", 401, "Sign in to continue."},
      {"POST", "/api/me/2fa/setup", 401, "Sign in to continue."},
      {"GET", "/api/admin/users", 401, "Sign in to continue."},
      {"GET", "/api/admin/apikeys", 401, "Sign in to continue."},
  };
  for (const auto& [method, path, status, message] : rows) {
    Reply r = t.ts.call(method, path, "", key);
    EXPECT_EQ(r.status, status) << method << " " << path;
    if (!message.empty()) {
      EXPECT_EQ(r.body, errorBody(message)) << method << " " << path;
    }
  }
  // A wrong secret with a real id, and a key cut short, identify nobody.
  std::string real = key[0].second.substr(7);
  std::string wrong = real;
  // Swaps the last digit for a different valid one, so the form and the id stay right and only the
  // secret is wrong.
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  // The first 12 characters are the prefix and the complete id, so this one names a real key but
  // has no secret.
  for (const std::string& bad : {wrong, real.substr(0, 12)}) {
    EXPECT_EQ(t.ts.call("GET", "/api/orgs/-/state", "", bearerOf(bad)).status, 401) << bad;
  }
}

TEST(APIKeys, OnlyTheOwnersRouteRevokesAKey) {
  TwoOrgs t;
  Issued k = issue(t.ts, t.path("/apikeys"), "ci", t.admin);
  Issued server = issue(t.ts, "/api/admin/apikeys", "ops", t.admin);
  // Both deletes answer OK although neither key belongs to this organization.
  for (const std::string& id : {k.id, server.id}) {
    EXPECT_EQ(t.ts.call("DELETE", t.path("/apikeys/" + id, t.other), "", t.admin).body, kOKBody);
  }
  EXPECT_EQ(t.ts.call("DELETE", t.path("/apikeys/" + server.id), "", t.admin).body, kOKBody);
  EXPECT_EQ(stateOf(t.ts).APIKeys.size(), 2u) << "no route removes another owner's key";
  EXPECT_EQ(t.ts.call("GET", "/api/orgs/-/state", "", bearerOf(k.key)).status, 200);

  EXPECT_EQ(t.ts.call("DELETE", t.path("/apikeys/" + k.id), "", t.admin).body, kOKBody);
  // findIn searches a temporary state here, so its result may be compared with null but not
  // followed.
  EXPECT_EQ(findIn(stateOf(t.ts).APIKeys, k.id), nullptr);
  EXPECT_EQ(t.ts.call("GET", "/api/orgs/-/state", "", bearerOf(k.key)).status, 401);
  std::vector<AuditRow> rows = auditRows(t.ts, "apikey.delete");
  // Four rows for four requests: deletes that removed nothing are recorded too. They carry the
  // organization from the path and the id that was asked for.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (AuditRow{t.other, std::string(kAdminEmail), "apikey.delete", k.id}));
  EXPECT_EQ(rows[3], (AuditRow{t.org, std::string(kAdminEmail), "apikey.delete", k.id}));
}

TEST(APIKeys, ServerKeysAreManagedBySignedInAdministratorsOnly) {
  TwoOrgs t;
  Issued server = issue(t.ts, "/api/admin/apikeys", "ops", t.admin);
  ASSERT_TRUE(std::regex_match(server.key, std::regex("lfk_[0-9a-f]{8}_[0-9a-f]{48}")));
  // The organization is empty because a server key belongs to none.
  EXPECT_EQ(auditRows(t.ts, "apikey.create"),
            (std::vector<AuditRow>{{"", std::string(kAdminEmail), "apikey.create", "ops"}}));
  json::Value list = listed(t.ts, "/api/admin/apikeys", t.admin);
  ASSERT_EQ(list.as_array().size(), 1u);
  EXPECT_EQ(list.at(0).at("orgId").as_string(), "");
  EXPECT_EQ(list.at(0).at("hash").as_string(), "");
  EXPECT_TRUE(listed(t.ts, t.path("/apikeys"), t.admin).as_array().empty());

  Headers key = bearerOf(server.key);
  EXPECT_EQ(t.ts.call("GET", "/api/admin/users", "", key).status, 200) << "acts as administrator";
  // The same key has just passed as an administrator, yet it may not list, create or revoke server
  // keys; those routes want a signed-in person.
  for (std::string method : {"GET", "POST", "DELETE"}) {
    std::string path =
        method == "DELETE" ? "/api/admin/apikeys/" + server.id : "/api/admin/apikeys";
    Reply r = t.ts.call(method, path, nameBody("more"), key);
    EXPECT_EQ(r.status, 401) << method;
    EXPECT_EQ(r.body, errorBody("Sign in to continue.")) << method;
  }
  // A signed-in user who is no administrator gets 403, unlike the key's 401: the server knows who
  // is asking but does not permit it.
  std::string plain = insertUser(t.ts, "plain@example.com", "");
  Reply refused = t.ts.call("GET", "/api/admin/apikeys", "", cookieOf(insertSession(t.ts, plain)));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, errorBody("Server administrators only"));

  EXPECT_EQ(t.ts.call("DELETE", "/api/admin/apikeys/" + server.id, "", t.admin).body, kOKBody);
  EXPECT_TRUE(stateOf(t.ts).APIKeys.empty());
  // This request returned 200 before the key was deleted, so revocation takes effect at once.
  EXPECT_EQ(t.ts.call("GET", "/api/admin/users", "", key).status, 401);
  EXPECT_EQ(auditRows(t.ts, "apikey.delete"),
            (std::vector<AuditRow>{{"", std::string(kAdminEmail), "apikey.delete", server.id}}));
}

}  // namespace
}  // namespace lf::test
