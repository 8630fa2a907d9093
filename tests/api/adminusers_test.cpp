// Server administration of accounts through the API: the list, creation with the password and
// address rules, changes of the administrator flag, second factor, password and sessions, and
// deletion with everything that goes with an account.

#include <gtest/gtest.h>

#include "api/fixtures.hpp"

namespace lf::test {
namespace {

// Acts as a signed-in server administrator on other people's accounts and checks the effect from
// three sides: the reply, the stored state with its audit rows, and whether the affected user's
// cookies and passwords still work. Users, memberships and mappings are mostly written straight
// into the state, which allows combinations such as a membership in an organization that does not
// exist. Every test makes its own Admin fixture and so its own server.
const std::string kUsers = "/api/admin/users";

// The order of the members matters, because they are initialised from top to bottom: the server
// has to exist first, and adminCookie has to set it up before the ids can be read. at(0) throws if
// setup left no user or organization, so a broken start does not go unnoticed.
struct Admin {
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  std::string adminID = stateOf(ts).Users.at(0).ID;
  std::string org = stateOf(ts).Orgs.at(0).ID;

  Reply put(const std::string& id, const std::string& body) {
    return ts.call("PUT", kUsers + "/" + id, body, admin);
  }
  bool signedIn(const std::string& cookie) {
    return ts.call("GET", "/api/me", "", cookieOf(cookie)).status == 200;
  }
};

TEST(AdminUsers, ListShowsSecondFactorSignInAndOrganizationsInMembershipOrder) {
  Admin a;
  std::string other = createOrg(a.ts, a.admin, "Other");
  std::string bob = insertUser(a.ts, "bob@example.com", "");
  const std::string otherMember = roleNamed(a.ts, other, "Member");
  const std::string defaultMember = roleNamed(a.ts, a.org, "Member");
  // Bob's memberships are added as Other, an unknown organization, Default. The expected list is
  // "Other","Default": it follows the memberships and not the order in which the organizations
  // were created, and leaves out the one that cannot be found.
  changeState(a.ts, [&](state& st) {
    User* b = findByID(st.Users, bob);
    b->TOTPEnabled = true;
    b->IdP = "idp1";
    st.Members.push_back(Member{bob, other, otherMember});
    st.Members.push_back(Member{bob, "gone-org", "gone-role"});
    st.Members.push_back(Member{bob, a.org, defaultMember});
  });
  Reply r = a.ts.call("GET", kUsers, "", a.admin);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"([{"id":")" + a.adminID +
                        R"(","email":"admin@example.com","name":"Admin","serverAdmin":true,)"
                        R"("totp":false,"sso":false,"orgs":["Default","Other"]},{"id":")" +
                        bob +
                        R"(","email":"bob@example.com","name":"bob","serverAdmin":false,)"
                        R"("totp":true,"sso":true,"orgs":["Other","Default"]}])"
                        "\n");
}

TEST(AdminUsers, CreateChecksPasswordThenAddressThenThatItIsNew) {
  Admin a;
  struct Case {
    std::string body, error;
  };
  // The first body breaks both rules, so its message shows that the password is checked before the
  // address. The third matches the administrator only after trimming and lower-casing. In the
  // last, the JSON escapes decode to a line break inside the address, which would start a new
  // header line in a mail.
  const Case refused[] = {
      {R"({"email":"nope","password":"short"})", "Password must be at least 8 characters"},
      {R"({"email":"nope","password":"long enough"})", "Enter a valid email address"},
      {R"({"email":" ADMIN@Example.com ","password":"long enough"})",
       "That email already has an account"},
      {R"({"email":"a@b\u000d\u000aBcc: c@d","password":"long enough"})",
       "Enter a valid email address"},
  };
  const state before = stateOf(a.ts);
  for (const Case& c : refused) {
    Reply r = a.ts.call("POST", kUsers, c.body, a.admin);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, errorBody(c.error)) << c.body;
  }
  EXPECT_EQ(stateOf(a.ts).Users.size(), before.Users.size());

  Reply made = a.ts.call(
      "POST", kUsers,
      R"({"email":"  Carol@Example.COM ","name":"  ","password":"carol's pass","serverAdmin":true})",
      a.admin);
  EXPECT_EQ(made.body, kOKBody);
  const state after = stateOf(a.ts);
  ASSERT_EQ(after.Users.size(), 2u);
  const User& carol = after.Users[1];
  EXPECT_EQ(carol.Email, "carol@example.com");
  // A blank name falls back to the normalised address here, whereas first-run setup falls back to
  // "Admin".
  EXPECT_EQ(carol.Name, "carol@example.com");
  EXPECT_TRUE(carol.ServerAdmin);
  EXPECT_TRUE(isHex(carol.ID, 12));
  EXPECT_EQ(after.Version, before.Version) << "no agent sees accounts";
  EXPECT_FALSE(signIn(a.ts, "carol@example.com", "carol's pass").empty());
  EXPECT_EQ(auditRows(a.ts, "user.create"),
            (std::vector<AuditRow>{{"", "admin@example.com", "user.create", "carol@example.com"}}));
}

TEST(AdminUsers, TheLastServerAdministratorKeepsTheFlag) {
  Admin a;
  const std::string demote = R"({"serverAdmin":false})";
  Reply refused = a.put(a.adminID, demote);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, errorBody("There must be at least one server administrator"));
  EXPECT_TRUE(stateOf(a.ts).Users[0].ServerAdmin);

  // With a second administrator in place the same request that was just refused is accepted, so
  // the rule depends on who is left and not on the account being one's own.
  std::string bob = insertUser(a.ts, "bob@example.com", "");
  EXPECT_EQ(a.put(bob, R"({"serverAdmin":true})").body, kOKBody);
  EXPECT_EQ(a.put(a.adminID, demote).body, kOKBody);
  EXPECT_FALSE(stateOf(a.ts).Users[0].ServerAdmin);
  // The answer is 403 and not 401: the cookie is still a valid session, but the flag is looked up
  // again for the request, so losing it works at once.
  EXPECT_EQ(a.ts.call("GET", kUsers, "", a.admin).status, 403);
}

TEST(AdminUsers, PasswordAndSignOutEndSessionsWhileResetTotpKeepsThem) {
  Admin a;
  std::string bob = insertUser(a.ts, "bob@example.com", "bob's first");
  changeState(a.ts, [&](state& st) {
    User* b = findByID(st.Users, bob);
    b->TOTPEnabled = true;
    b->TOTPSecret = "JBFHX9CSUMMI2IFV";
    b->BackupCodes = {"h1", "h2"};
  });
  // The session is put in directly because a sign-in with the second factor on would only hand out
  // a ticket.
  std::string session = insertSession(a.ts, bob);
  const std::string hash = findIn(stateOf(a.ts).Users, bob)->PassHash;

  EXPECT_EQ(a.put(bob, R"({"resetTotp":true})").body, kOKBody);
  // The user is copied within this statement, so b does not point into the state it was read from
  // and keeps showing the account as it was right after the reset.
  User b = *findIn(stateOf(a.ts).Users, bob);
  EXPECT_FALSE(b.TOTPEnabled);
  EXPECT_EQ(b.TOTPSecret, "");
  EXPECT_TRUE(b.BackupCodes.empty());
  EXPECT_EQ(b.PassHash, hash);
  EXPECT_TRUE(a.signedIn(session));

  // The body asks for two things and one is not acceptable. Bob's session must survive, which
  // shows that the password is checked before signOut takes effect.
  Reply shortPass = a.put(bob, R"({"password":"short","signOut":true})");
  EXPECT_EQ(shortPass.body, errorBody("Password must be at least 8 characters"));
  EXPECT_TRUE(a.signedIn(session)) << "a refused change changes nothing";

  EXPECT_EQ(a.put(bob, R"({"password":"bob's second"})").body, kOKBody);
  EXPECT_FALSE(a.signedIn(session));
  EXPECT_TRUE(signIn(a.ts, "bob@example.com", "bob's first").empty());
  // One step is enough to get a session here only because the second factor was reset above.
  std::string fresh = signIn(a.ts, "bob@example.com", "bob's second");
  EXPECT_TRUE(a.signedIn(fresh));

  // An empty password means "leave it as it is" and is not measured against the minimum length, so
  // signing out works alone.
  EXPECT_EQ(a.put(bob, R"({"signOut":true,"password":""})").body, kOKBody);
  EXPECT_FALSE(a.signedIn(fresh));
  EXPECT_FALSE(signIn(a.ts, "bob@example.com", "bob's second").empty()) << "password unchanged";
  // Three changes were accepted: the reset, the new password and the sign-out. The refused one
  // with the short password leaves no row.
  EXPECT_EQ(auditRows(a.ts, "user.update").size(), 3u);
  EXPECT_EQ(auditRows(a.ts, "user.update").back(),
            (AuditRow{"", "admin@example.com", "user.update", "bob@example.com"}));

  EXPECT_EQ(a.put("0000000000ff", "{}").body, errorBody("No such user"));
}

// Builds a mapping with just the fields that deletion looks at or changes. SSO is what makes it
// protected, and the different starting epochs let a test tell an increase from a reset.
model::Mapping mapping(const std::string& id, const std::string& org, bool protect, int64_t epoch,
                       std::vector<std::string> allowed = {}) {
  model::Mapping m;
  m.ID = id;
  m.OrgID = org;
  m.Auth.SSO = protect;
  m.Auth.AllowedUsers = std::move(allowed);
  m.AuthEpoch = epoch;
  return m;
}

TEST(AdminUsers, DeletingAnAccountRemovesItEverywhereAndSignsOutItsOrganizationsVisitors) {
  Admin a;
  std::string other = createOrg(a.ts, a.admin, "Other");
  std::string lone = createOrg(a.ts, a.admin, "Lone");
  std::string bob = insertUser(a.ts, "bob@example.com", "");
  std::string carol = insertUser(a.ts, "carol@example.com", "");
  const std::string defaultMember = roleNamed(a.ts, a.org, "Member");
  const std::string otherAdmin = roleNamed(a.ts, other, "Admin");
  const std::string otherMember = roleNamed(a.ts, other, "Member");
  // Bob belongs to Default and Other but not to Lone, while m-lone still names him as an allowed
  // user. That separates what follows from membership from what follows from being listed.
  changeState(a.ts, [&](state& st) {
    st.Members.push_back(Member{bob, a.org, defaultMember});
    st.Members.push_back(Member{bob, other, otherAdmin});
    st.Members.push_back(Member{carol, other, otherMember});
    st.Mappings.push_back(mapping("m-default", a.org, true, 3, {carol, bob}));
    st.Mappings.push_back(mapping("m-open", a.org, false, 5));
    st.Mappings.push_back(mapping("m-other", other, true, 0));
    st.Mappings.push_back(mapping("m-lone", lone, true, 7, {bob}));
  });
  std::string bobSession = insertSession(a.ts, bob);
  std::string carolSession = insertSession(a.ts, carol);
  const int64_t version = stateOf(a.ts).Version;

  EXPECT_EQ(a.ts.call("DELETE", kUsers + "/" + bob, "", a.admin).body, kOKBody);
  const state st = stateOf(a.ts);
  EXPECT_EQ(findIn(st.Users, bob), nullptr);
  for (const Member& m : st.Members) {
    EXPECT_NE(m.UserID, bob);
  }
  // The administrator is a member of the three organizations Default, Other and Lone, and Carol of
  // one: 3 + 1 = 4.
  EXPECT_EQ(st.Members.size(), 4u) << "the others' memberships stay";
  // The epoch grows by one only where the mapping is protected and Bob was a member: m-default
  // goes from 3 to 4 and m-other from 0 to 1. m-open is not protected and stays at 5, m-lone is
  // outside his organizations and stays at 7. His id leaves every list, and Carol's entry stays.
  const std::map<std::string, std::pair<int64_t, std::vector<std::string>>> want = {
      {"m-default", {4, {carol}}},
      {"m-open", {5, {}}},
      {"m-other", {1, {}}},
      {"m-lone", {7, {}}},
  };
  for (const auto& [id, epochAndUsers] : want) {
    const model::Mapping* m = findIn(st.Mappings, id);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->AuthEpoch, epochAndUsers.first) << id;
    EXPECT_EQ(m->Auth.AllowedUsers, epochAndUsers.second) << id;
  }
  // The version has to rise because mappings changed, unlike at account creation, where it stays
  // the same. By how much is left open.
  EXPECT_GT(st.Version, version);
  EXPECT_FALSE(a.signedIn(bobSession));
  EXPECT_TRUE(a.signedIn(carolSession));
  EXPECT_EQ(auditRows(a.ts, "user.delete"),
            (std::vector<AuditRow>{{"", "admin@example.com", "user.delete", "bob@example.com"}}));

  a.ts.restart();
  EXPECT_EQ(findIn(stateOf(a.ts).Users, bob), nullptr) << "the deletion is on disk";
}

TEST(AdminUsers, NobodyDeletesTheirOwnAccount) {
  Admin a;
  // The administrator is the only user here, and the refusal is about deleting oneself; an id that
  // nobody has answers 404 instead of 400.
  Reply self = a.ts.call("DELETE", kUsers + "/" + a.adminID, "", a.admin);
  EXPECT_EQ(self.status, 400);
  EXPECT_EQ(self.body, errorBody("You can't delete yourself"));
  EXPECT_EQ(stateOf(a.ts).Users.size(), 1u);
  Reply missing = a.ts.call("DELETE", kUsers + "/0000000000ff", "", a.admin);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, errorBody("No such user"));
}

TEST(AdminUsers, HostileBodiesAnswer400AndChangeNothing) {
  Admin a;
  std::string bob = insertUser(a.ts, "bob@example.com", "");
  // 2 << 20 is 2097152 characters, 2 MiB for the password alone. The JSON is well formed and its
  // values are text, so the size is what gets it refused.
  const std::string huge = R"({"email":"x@y","password":")" + std::string(2 << 20, 'a') + "\"}";
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"POST " + kUsers, huge},
      {"POST " + kUsers, R"({"email":["x@y"],"password":"long enough"})"},
      {"POST " + kUsers, R"({"email":"x@y","password":12345678})"},
      {"POST " + kUsers, "[1,2"},
      {"PUT " + kUsers + "/" + bob, R"({"serverAdmin":"yes"})"},
      {"PUT " + kUsers + "/" + bob, R"({"password":{"a":1}})"},
      {"PUT " + kUsers + "/" + bob, R"({"resetTotp":1})"},
  };
  const std::string before = json::encode(stateOf(a.ts));
  for (const auto& [route, body] : calls) {
    // Each route is "METHOD path": the method ends at the first space, and the path starts one
    // character later, so "PUT /api" splits at index 3 and continues at 4.
    std::string method = route.substr(0, route.find(' '));
    Reply r = a.ts.call(method, route.substr(method.size() + 1), body, a.admin);
    // Only the first 60 characters of the body go into the failure message, because one of them is
    // over 2 MiB long.
    EXPECT_EQ(r.status, 400) << route << " " << body.substr(0, 60);
    EXPECT_EQ(r.body, errorBody("Invalid request body")) << route << " " << body.substr(0, 60);
  }
  // The comparison comes after the whole loop: since no call may change anything, one look at the
  // complete state covers them all.
  EXPECT_EQ(json::encode(stateOf(a.ts)), before);
}

}  // namespace
}  // namespace lf::test
