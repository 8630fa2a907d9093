// Accounts and sessions through the API: first-run setup, password sign-in with its rate limit
// and second-factor hand-over, the caller's own account, the session list and password change.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "api/feature_view.hpp"
#include "api/fixtures.hpp"
#include "base/crypto.hpp"

namespace lf::test {
namespace {

using std::chrono::steady_clock;

// Runs a whole server inside the test and judges each API call twice: by its reply, and by what it
// left in the stored state and the audit log. Each test builds its own TestServer, so nothing
// carries over from one test to the next. A session travels as a "lf_session=<token>" pair that
// comes from a sign-in or is put straight into the store, and cookieOf turns it into the header of
// the next call. Many steps build on the ones before them, so their order within a test matters.
const std::string kPublicBeforeSetup = "{\"needsSetup\":true,\"providers\":[]}\n";
const std::string kPublicAfterSetup = "{\"needsSetup\":false,\"providers\":[]}\n";
const std::string kNoMatch = "That email and password do not match. Check them and try again.";
const std::string kSignIn = "Sign in to continue.";

// The session token of a "lf_session=<token>" cookie pair.
std::string tokenOf(const std::string& cookie) { return cookie.substr(cookie.find('=') + 1); }

// The refused bodies go first because setup works once per store: they must leave it empty for the
// good call to be accepted, and that call's result is then the baseline for the repeated one.
TEST(Setup, CreatesTheFirstAdministratorOnce) {
  TestServer ts;
  EXPECT_EQ(ts.call("GET", "/api/public").body, kPublicBeforeSetup);

  struct Bad {
    std::string body;
    std::string message;
  };
  // Each body breaks one rule. "seven77" has seven characters, one short of the minimum, with a
  // valid address; the second has a long enough password, so its error can only come from the
  // address without an "@".
  const std::vector<Bad> bad = {
      {R"({"email":"a@example.com","password":"seven77"})",
       "Password must be at least 8 characters"},
      {R"({"email":"  nobody.example.com ","password":"long enough"})",
       "Enter a valid email address"},
  };
  for (const Bad& b : bad) {
    Reply r = ts.call("POST", "/api/setup", b.body);
    EXPECT_EQ(r.status, 400) << b.body;
    EXPECT_EQ(r.body, errorBody(b.message)) << b.body;
  }
  EXPECT_TRUE(stateOf(ts).Users.empty());

  Reply made = ts.call("POST", "/api/setup",
                       R"({"email":" Admin@Example.COM ","password":"long enough",)"
                       R"("name":"Ada","orgName":"Acme"})");
  EXPECT_EQ(made.status, 200);
  EXPECT_EQ(made.body, kOKBody);
  EXPECT_TRUE(made.header("Set-Cookie").empty()) << "setup must not sign in";
  EXPECT_EQ(ts.call("GET", "/api/public").body, kPublicAfterSetup);

  state before = stateOf(ts);
  // The size checks that guard an index are ASSERTs, because going on after a wrong size would
  // read past the end of the vector.
  ASSERT_EQ(before.Users.size(), 1u);
  const User& u = before.Users[0];
  EXPECT_EQ(u.Email, "admin@example.com");
  EXPECT_EQ(u.Name, "Ada");
  EXPECT_TRUE(u.ServerAdmin);
  ASSERT_EQ(before.Orgs.size(), 1u);
  EXPECT_EQ(before.Orgs[0].Name, "Acme");
  ASSERT_EQ(before.Members.size(), 1u);
  EXPECT_EQ(before.Members[0].UserID, u.ID);
  // The role is looked up by name inside the new organization, so this also proves that setup
  // created an Admin role there and not just a membership.
  EXPECT_EQ(before.Members[0].RoleID, roleNamed(ts, before.Orgs[0].ID, "Admin"));
  EXPECT_TRUE(auditRows(ts).empty()) << "setup writes no audit entry";

  // Address and password are both acceptable here, so only the rule that setup happens once can
  // refuse the call.
  Reply again =
      ts.call("POST", "/api/setup", R"({"email":"other@example.com","password":"long enough"})");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, errorBody("Lanterfell is already set up. Sign in instead."));
  // Comparing the whole encoded state catches a change in any encoded field, not just an added
  // user or organization.
  EXPECT_EQ(json::encode(stateOf(ts)), json::encode(before));
}

TEST(Setup, BlankNameAndOrganizationTakeDefaults) {
  // Each value needs a fresh server, since a second setup on the same store would be refused. The
  // second value shows that spaces and tabs alone count as blank.
  for (const std::string& blank : {std::string(), std::string(" \t ")}) {
    TestServer ts;
    ASSERT_EQ(setUp(ts, blank, blank).status, 200);
    state st = stateOf(ts);
    ASSERT_EQ(st.Users.size(), 1u);
    EXPECT_EQ(st.Users[0].Name, "Admin");
    ASSERT_EQ(st.Orgs.size(), 1u);
    EXPECT_EQ(st.Orgs[0].Name, "Default");
    EXPECT_TRUE(st.Orgs[0].AllowLocal);
  }
}

TEST(Setup, OptionsCreateTheAdministratorOnAnEmptyStoreOnly) {
  Options o = TestServer::testOptions();
  o.AdminEmail = "Boot@Example.com";
  o.AdminPassword = "from the environment";
  TestServer ts(o);
  EXPECT_EQ(ts.call("GET", "/api/public").body, kPublicAfterSetup);
  EXPECT_FALSE(signIn(ts, "boot@example.com", o.AdminPassword).empty());
  state first = stateOf(ts);
  ASSERT_EQ(first.Users.size(), 1u);
  EXPECT_TRUE(first.Users[0].ServerAdmin);
  ASSERT_EQ(first.Orgs.size(), 1u);
  EXPECT_TRUE(first.Orgs[0].AllowLocal);

  // After the restart the store is no longer empty, so the options must not act again. The equal
  // ID shows that the account was kept, where a count alone would also accept a replacement.
  ts.restart();
  state second = stateOf(ts);
  ASSERT_EQ(second.Users.size(), 1u);
  EXPECT_EQ(second.Users[0].ID, first.Users[0].ID);
  EXPECT_EQ(second.Orgs.size(), 1u);

  Options emailOnly = TestServer::testOptions();
  emailOnly.AdminEmail = "boot@example.com";
  Options passwordOnly = TestServer::testOptions();
  passwordOnly.AdminPassword = "from the environment";
  // One option without the other creates neither user nor organization, and the server goes on
  // waiting for setup through the API.
  for (const Options& half : {emailOnly, passwordOnly}) {
    TestServer bare(half);
    EXPECT_EQ(bare.call("GET", "/api/public").body, kPublicBeforeSetup);
    EXPECT_TRUE(stateOf(bare).Orgs.empty());
  }
}

TEST(Login, RightPasswordStartsASessionWhateverTheEmailsCaseAndSpaces) {
  TestServer ts;
  ASSERT_EQ(setUp(ts).status, 200);
  // Max-Age is 14 * 86400 = 1209600 seconds, the same fourteen days that the session list shows
  // between creation and expiry. There is no Secure attribute, because these options give no HTTPS
  // dashboard address.
  const std::string cookieRest = "; Path=/; Max-Age=1209600; HttpOnly; SameSite=Lax";
  for (const std::string& email : {std::string(kAdminEmail), std::string("ADMIN@Example.Com"),
                                   std::string("  admin@example.com\t")}) {
    Reply r = ts.call("POST", "/api/login", loginBody(email, std::string(kAdminPassword)));
    EXPECT_EQ(r.status, 200) << email;
    EXPECT_EQ(r.body, kOKBody) << email;
    std::string set = r.header("Set-Cookie");
    std::string pair = set.substr(0, set.find(';'));
    // The prefix "lf_session=" is 11 characters long, so the token starts at index 11. The prefix
    // is tested first because substr(11) throws on a shorter string, for example when no cookie
    // was set.
    EXPECT_TRUE(pair.starts_with("lf_session=") && isHex(pair.substr(11), 48)) << set;
    EXPECT_EQ(set.substr(pair.size()), cookieRest) << set;
    // Sending the pair back proves that the token belongs to a session the server accepts, beyond
    // having the right shape.
    EXPECT_EQ(ts.call("GET", "/api/me", "", cookieOf(pair)).status, 200) << email;
  }
  const AuditRow login{"", std::string(kAdminEmail), "login", "127.0.0.1"};
  // Three spellings give three equal rows, so the audit log holds the normalised address and not
  // what was typed.
  EXPECT_EQ(auditRows(ts, "login"), std::vector<AuditRow>(3, login));
}

TEST(Login, CookieIsSecureWhenTheDashboardIsServedOverHTTPS) {
  Options o = TestServer::testOptions();
  o.DashboardURL = "https://console.example.com/";
  TestServer ts(o);
  ASSERT_EQ(setUp(ts).status, 200);
  Reply r = ts.call("POST", "/api/login",
                    loginBody(std::string(kAdminEmail), std::string(kAdminPassword)));
  EXPECT_EQ(r.status, 200);
  // Secure is appended after the other attributes, so checking the end of the header covers both
  // its presence and the order.
  EXPECT_TRUE(r.header("Set-Cookie").ends_with("; HttpOnly; SameSite=Lax; Secure"))
      << r.header("Set-Cookie");
}

// A wrong password, an unknown address and an account without a password must look alike in
// status, text, cookie and minimum delay, so that the reply does not tell which addresses have an
// account.
TEST(Login, EveryFailureGetsTheSameSlowReplyAndIsAudited) {
  TestServer ts;
  ASSERT_EQ(setUp(ts).status, 200);
  // The empty password leaves this account without one. Neither an empty password nor any other
  // may then match, which two of the cases below try.
  insertUser(ts, "sso@example.com", "");
  struct Case {
    std::string email, password, audited;
  };
  // No address is tried more than twice, well under the eight attempts the limiter lets through,
  // so every case reaches the password check and gets 401 rather than 429. The last case starts
  // with the right password, so a comparison that looked only at a leading part would wrongly
  // accept it.
  const std::vector<Case> cases = {
      {std::string(kAdminEmail), "wrong password", std::string(kAdminEmail)},
      {" Nobody@Example.com ", std::string(kAdminPassword), "nobody@example.com"},
      {"sso@example.com", "", "sso@example.com"},
      {"sso@example.com", "any password", "sso@example.com"},
      // Input no account can have fails the same way, and only a bounded part is kept.
      {std::string(300000, 'a') + "@example.com", "x", std::string(254, 'a')},
      {std::string(kAdminEmail), std::string(kAdminPassword) + std::string(600, 'x'),
       std::string(kAdminEmail)},
  };
  std::vector<AuditRow> want;
  for (const Case& c : cases) {
    // The steady clock never goes backwards, so an adjustment of the system time cannot distort
    // the measurement. Only a lower bound is checked; a slow machine cannot make the test fail.
    auto start = steady_clock::now();
    Reply r = ts.call("POST", "/api/login", loginBody(c.email, c.password));
    auto took = steady_clock::now() - start;
    EXPECT_EQ(r.status, 401) << c.email;
    EXPECT_EQ(r.body, errorBody(kNoMatch)) << c.email;
    EXPECT_TRUE(r.header("Set-Cookie").empty()) << c.email;
    EXPECT_GE(took, std::chrono::milliseconds(300)) << c.email;
    // Rows are collected in the order of the calls, and the comparison below is ordered too. For
    // the 300000-character address the row keeps the first 254 characters, so its domain is gone.
    want.push_back({"", c.audited, "login.failed", "127.0.0.1"});
  }
  EXPECT_EQ(auditRows(ts, "login.failed"), want);
  EXPECT_TRUE(auditRows(ts, "login").empty());
  EXPECT_TRUE(stateOf(ts).Sessions.empty());
}

TEST(Login, NinthAttemptForOneEmailFromOneAddressIsRefused) {
  TestServer ts;
  ASSERT_EQ(setUp(ts).status, 200);
  // Bob calls from the same client address as the administrator. His sign-in at the end shows that
  // the limit counts the pair of e-mail and address, not the address alone.
  insertUser(ts, "bob@example.com", "bobs password");
  // Each of the eight has to answer 401; a 429 here would mean that the limit starts too early.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(ts.call("POST", "/api/login", loginBody(std::string(kAdminEmail), "wrong")).status,
              401);
  }
  // The key is the e-mail as normalised, so another spelling is the same e-mail; even the right
  // password is refused now.
  Reply refused =
      ts.call("POST", "/api/login", loginBody("ADMIN@example.com", std::string(kAdminPassword)));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, errorBody("Too many attempts. Wait a few minutes and try again."));
  EXPECT_TRUE(refused.header("Set-Cookie").empty());
  EXPECT_EQ(auditRows(ts, "login.failed").size(), 8u) << "a refused attempt is not audited";
  EXPECT_FALSE(signIn(ts, "bob@example.com", "bobs password").empty());
}

TEST(Login, SecondFactorHandsOutATicketInsteadOfASession) {
  TestServer ts;
  ASSERT_EQ(setUp(ts).status, 200);
  // Only the flag is set, without a secret, so the flag alone has to turn the password step into a
  // ticket.
  changeState(ts, [](state& st) { st.Users[0].TOTPEnabled = true; });
  Reply r = ts.call("POST", "/api/login",
                    loginBody(std::string(kAdminEmail), std::string(kAdminPassword)));
  EXPECT_EQ(r.status, 200);
  const std::string head = R"({"needTotp":true,"ticket":")", tail = "\"}\n";
  // The ticket is what remains between the fixed head and tail, and must be 32 hex digits. The
  // head and tail checks come first, so the length subtraction does not run on an error reply that
  // lacks them.
  EXPECT_TRUE(r.body.starts_with(head) && r.body.ends_with(tail) &&
              isHex(r.body.substr(head.size(), r.body.size() - head.size() - tail.size()), 32))
      << r.body;
  EXPECT_TRUE(r.header("Set-Cookie").empty());
  // A right password is only half of this sign-in, so there must be neither a session nor a
  // "login" audit row yet.
  EXPECT_TRUE(stateOf(ts).Sessions.empty());
  EXPECT_TRUE(auditRows(ts, "login").empty());
}

TEST(Account, DescribesTheCallerAndTheirOrganizations) {
  TestServer ts;
  std::string admin = adminCookie(ts);
  std::string acme = stateOf(ts).Orgs[0].ID;
  std::string beta = createOrg(ts, cookieOf(admin), "Beta");
  std::string gone = createOrg(ts, cookieOf(admin), "Gone");
  const std::string adminID = stateOf(ts).Users[0].ID;
  Reply me = ts.call("GET", "/api/me", "", cookieOf(admin));
  EXPECT_EQ(me.status, 200);
  auto brief = [](const std::string& id, const std::string& name, const std::string& role,
                  bool isAdmin) {
    return R"({"id":")" + id + R"(","name":")" + name + R"(","role":")" + role + R"(","admin":)" +
           (isAdmin ? "true" : "false") + "}";
  };
  // The body is compared as one text, which fixes the order of the fields and makes any additional
  // field fail the test.
  EXPECT_EQ(me.body, R"({"id":")" + adminID +
                         R"(","email":"admin@example.com","name":"Admin","serverAdmin":true,)"
                         R"("totpEnabled":false,"hasPassword":true,"orgs":[)" +
                         brief(acme, "Default", "Server admin", true) + "," +
                         brief(beta, "Beta", "Server admin", true) + "," +
                         brief(gone, "Gone", "Server admin", true) +
                         R"(],"backupCodes":0,"dashboardUrl":""})" + "\n");

  // A single sign-on user with a second factor: a plain member of one organization and left
  // with a deleted role in another.
  std::string sso = insertUser(ts, "sso@example.com", "");
  insertMember(ts, sso, beta, roleNamed(ts, beta, "Member"));
  // This role id matches no role. The organization must still be listed, with an empty role name
  // and without admin rights, instead of being dropped or failing the request.
  insertMember(ts, sso, gone, "000000000000");
  changeState(ts, [&](state& st) {
    for (User& u : st.Users) {
      if (u.ID == sso) {
        u.TOTPEnabled = true;
        u.BackupCodes = {sha256Hex("one"), sha256Hex("two")};
      }
    }
  });
  std::string ssoCookie = insertSession(ts, sso);
  // "Default" is absent because this user has no membership there. The two stored digests appear
  // only as the count 2, and the empty password shows as hasPassword false.
  EXPECT_EQ(ts.call("GET", "/api/me", "", cookieOf(ssoCookie)).body,
            R"({"id":")" + sso +
                R"(","email":"sso@example.com","name":"sso","serverAdmin":false,)"
                R"("totpEnabled":true,"hasPassword":false,"orgs":[)" +
                brief(beta, "Beta", "Member", false) + "," + brief(gone, "Gone", "", false) +
                R"(],"backupCodes":2,"dashboardUrl":""})" + "\n");
}

TEST(Account, NameChangesOnlyToANonBlankName) {
  TestServer ts;
  std::string admin = adminCookie(ts);
  auto name = [&] { return stateOf(ts).Users[0].Name; };
  struct Step {
    std::string body;
    long status;
    std::string name;
  };
  // The steps run in order on one account, so each expected name is also the starting point of the
  // next step. A blank or absent name answers 200 and changes nothing, a number is refused, and
  // "NAME" works because keys match whatever their case.
  const std::vector<Step> steps = {
      {R"({"name":"  Ada Lovelace "})", 200, "Ada Lovelace"},
      {R"({"name":"   "})", 200, "Ada Lovelace"},
      {R"({})", 200, "Ada Lovelace"},
      {R"({"name":7})", 400, "Ada Lovelace"},
      {R"({"NAME":"Grace"})", 200, "Grace"},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(ts.call("PUT", "/api/me", s.body, cookieOf(admin)).status, s.status) << s.body;
    EXPECT_EQ(name(), s.name) << s.body;
  }
}

TEST(Sessions, ListIsNewestFirstAndNeverShowsTheToken) {
  TestServer ts;
  ASSERT_EQ(setUp(ts).status, 200);
  std::vector<std::string> cookies;
  // The user agent is the mark that tells the three sessions apart in the list, since they share
  // user and address.
  for (const std::string ua : {"first", "second", "third"}) {
    cookies.push_back(
        signIn(ts, std::string(kAdminEmail), std::string(kAdminPassword), {{"User-Agent", ua}}));
    ASSERT_FALSE(cookies.back().empty());
  }
  // The call uses the middle session, so the "current" mark cannot come out right by always
  // marking the first or the last entry.
  Reply r = ts.call("GET", "/api/me/sessions", "", cookieOf(cookies[1]));
  EXPECT_EQ(r.status, 200);
  json::Value reply = r.json();
  const auto& list = reply.as_array();
  ASSERT_EQ(list.size(), 3u);
  const std::vector<std::string> uas = {"third", "second", "first"};
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& e = list[i].as_object();
    std::vector<std::string> keys;
    for (const auto& kv : e) {
      keys.emplace_back(kv.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "created", "expires", "ip", "ua", "current"}));
    // The list runs newest first and cookies oldest first: entry 0 belongs to cookies[2], entry 2
    // to cookies[0]. The reference keeps the returned temporary alive until the end of the loop
    // body.
    const std::string& token = tokenOf(cookies[2 - i]);
    // The public id is the first 16 hex digits of the token's SHA-256, so a client can name a
    // session without the reply giving away its token.
    EXPECT_EQ(e.at("id").as_string(), sha256Hex(token).substr(0, 16));
    EXPECT_EQ(e.at("ua").as_string(), uas[i]);
    EXPECT_EQ(e.at("ip").as_string(), "127.0.0.1");
    EXPECT_EQ(e.at("current").as_bool(), i == 1);
    EXPECT_EQ(r.body.find(token), std::string::npos);
    auto created = Time::parseRFC3339(std::string(e.at("created").as_string()));
    auto expires = Time::parseRFC3339(std::string(e.at("expires").as_string()));
    ASSERT_TRUE(created && expires);
    EXPECT_EQ(created->add(std::chrono::hours(24 * 14)), *expires);
  }
}

TEST(Sessions, EndingSessionsByIdOthersAndSignOut) {
  TestServer ts;
  ASSERT_EQ(setUp(ts).status, 200);
  std::vector<std::string> cookies;
  for (int i = 0; i < 3; ++i) {
    cookies.push_back(signIn(ts, std::string(kAdminEmail), std::string(kAdminPassword)));
  }
  std::string bob = insertUser(ts, "bob@example.com", "");
  std::string bobCookie = insertSession(ts, bob);
  // A 401 must also carry the sign-in message; any status other than 200 counts as not working.
  auto works = [&](const std::string& cookie) {
    Reply r = ts.call("GET", "/api/me", "", cookieOf(cookie));
    if (r.status == 401) {
      EXPECT_EQ(r.body, errorBody(kSignIn));
    }
    return r.status == 200;
  };
  auto idOf = [](const std::string& cookie) { return sha256Hex(tokenOf(cookie)).substr(0, 16); };
  // The reply is 200 even when the id matches nothing, so it does not show whether a session
  // ended. Each call is therefore followed by a try of the cookie concerned.
  auto end = [&](const std::string& id) {
    Reply r = ts.call("DELETE", "/api/me/sessions/" + id, "", cookieOf(cookies[0]));
    EXPECT_EQ(r.status, 200) << id;
    EXPECT_EQ(r.body, kOKBody) << id;
  };

  end(idOf(cookies[2]).substr(0, 15));
  EXPECT_TRUE(works(cookies[2])) << "an id shorter than 16 characters ends nothing";
  end(idOf(bobCookie));
  EXPECT_TRUE(works(bobCookie)) << "another user's session is out of reach";
  end(idOf(cookies[2]));
  EXPECT_FALSE(works(cookies[2]));
  EXPECT_TRUE(works(cookies[1]));

  // At this point the caller still has cookies[0] and cookies[1]. Only the second may end: the
  // calling session stays, and Bob's is not the caller's to end.
  EXPECT_EQ(ts.call("POST", "/api/me/sessions/revoke-others", "", cookieOf(cookies[0])).body,
            kOKBody);
  EXPECT_FALSE(works(cookies[1]));
  EXPECT_TRUE(works(cookies[0]));
  EXPECT_TRUE(works(bobCookie));
  Reply left = ts.call("GET", "/api/me/sessions", "", cookieOf(cookies[0]));
  ASSERT_EQ(left.json().as_array().size(), 1u);
  EXPECT_TRUE(left.json().as_array()[0].at("current").as_bool());

  Reply out = ts.call("POST", "/api/logout", "", cookieOf(cookies[0]));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, kOKBody);
  // Max-Age=0 makes the browser drop the cookie, with the same Path as at sign-in so that it hits
  // the same one. The next check shows that the session also ended on the server.
  EXPECT_EQ(out.header("Set-Cookie"), "lf_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  EXPECT_FALSE(works(cookies[0]));
  EXPECT_TRUE(works(bobCookie));
}

TEST(Sessions, PasswordChangeEndsTheOtherSessionsOnly) {
  TestServer ts;
  ASSERT_EQ(setUp(ts).status, 200);
  const std::string email(kAdminEmail);
  std::string here = signIn(ts, email, std::string(kAdminPassword));
  std::string there = signIn(ts, email, std::string(kAdminPassword));
  auto change = [&](const std::string& current, const std::string& next) {
    return ts.call("POST", "/api/me/password",
                   R"({"current":")" + current + R"(","new":")" + next + R"("})", cookieOf(here));
  };
  // Each refused call breaks one rule: first a wrong current password with a good new one, then
  // the right current password with a new one that is too short.
  Reply wrong = change("not it at all", "brand new password");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, errorBody("Your current password is not right. Check it and try again."));
  Reply shortNew = change(std::string(kAdminPassword), "short");
  EXPECT_EQ(shortNew.status, 400);
  EXPECT_EQ(shortNew.body, errorBody("Password must be at least 8 characters"));
  // A refused change must not have ended the other session or written an audit row.
  EXPECT_EQ(ts.call("GET", "/api/me", "", cookieOf(there)).status, 200);
  EXPECT_TRUE(auditRows(ts, "password.change").empty());

  Reply ok = change(std::string(kAdminPassword), "brand new password");
  EXPECT_EQ(ok.body, kOKBody);
  EXPECT_EQ(ts.call("GET", "/api/me", "", cookieOf(here)).status, 200);
  EXPECT_EQ(ts.call("GET", "/api/me", "", cookieOf(there)).status, 401);
  // The old password has to stop working as well as the new one start; checking only the new one
  // would miss a password that was added instead of replaced.
  EXPECT_TRUE(signIn(ts, email, std::string(kAdminPassword)).empty());
  EXPECT_FALSE(signIn(ts, email, "brand new password").empty());
  EXPECT_EQ(auditRows(ts, "password.change"),
            (std::vector<AuditRow>{{"", email, "password.change", ""}}));

  // A single sign-on user sets a first password without giving a current one.
  std::string sso = insertUser(ts, "sso@example.com", "");
  // The body has no "current" key at all. That is accepted because the account has no password to
  // confirm, and the sign-in below proves that the new one was stored.
  Reply first = ts.call("POST", "/api/me/password", R"({"new":"first password"})",
                        cookieOf(insertSession(ts, sso)));
  EXPECT_EQ(first.body, kOKBody);
  EXPECT_FALSE(signIn(ts, "sso@example.com", "first password").empty());
}

// A password sign-in of the administrator from another loopback address, each of which has a
// few attempts a window; the "lf_session=<token>" pair.
std::string signInFrom(TestServer& ts, const std::string& source) {
  Reply r = requestFrom(source, "POST", ts.url("/api/login"),
                        loginBody(std::string(kAdminEmail), std::string(kAdminPassword)));
  EXPECT_EQ(r.status, 200) << r.body;
  std::string set = r.header("Set-Cookie");
  return set.substr(0, set.find(';'));
}

size_t sessionsOf(TestServer& ts, const std::string& userID) {
  state st = stateOf(ts);
  return static_cast<size_t>(
      std::count_if(st.Sessions.begin(), st.Sessions.end(),
                    [&](const auto& kv) { return kv.second.UserID == userID; }));
}

TEST(Sessions, OneAccountHoldsABoundedNumberAndEndedOnesTakeNoRoom) {
  TestServer ts;
  std::string first = adminCookie(ts);
  std::string user = stateOf(ts).Users.at(0).ID;
  std::vector<std::string> made;
  for (int flood = 0; flood < 2; ++flood) {
    for (int i = 0; i < 100; ++i) {
      made.push_back(signInFrom(ts, "127.0.0." + std::to_string(2 + made.size() / 8)));
    }
    EXPECT_EQ(sessionsOf(ts, user), 64u) << "flood " << flood;
  }
  // The oldest make room: the newest work, the first is gone.
  EXPECT_EQ(ts.call("GET", "/api/me", "", cookieOf(made.back())).status, 200);
  EXPECT_EQ(ts.call("GET", "/api/me", "", cookieOf(first)).status, 401);
  // Sessions the account ends itself take no room from its live ones.
  ASSERT_EQ(ts.call("POST", "/api/me/sessions/revoke-others", "", cookieOf(made.back())).status,
            200);
  EXPECT_EQ(flowCount(ts, FlowTable::SessionEnds, user), 1u);
  EXPECT_EQ(sessionsOf(ts, user), 1u);
}

TEST(Sessions, SurviveARestart) {
  TestServer ts;
  std::string cookie = adminCookie(ts);
  ts.restart();
  // The cookie was issued before the restart, so it can only work if the session was read back
  // from the store.
  EXPECT_EQ(ts.call("GET", "/api/me", "", cookieOf(cookie)).status, 200);
}

}  // namespace
}  // namespace lf::test
