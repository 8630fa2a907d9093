// Visitor sign-in over the real server: the frame's refusals and rate limit, the password, PIN,
// account and share-link methods with their hand-off tokens, the page's info and the list of
// a user's resources.

#include <gtest/gtest.h>

#include <chrono>

#include "api/visitor_fixture.hpp"
#include "base/crypto.hpp"
#include "base/format.hpp"

namespace lf::test {
namespace {

using namespace std::chrono_literals;
using boost::json::array;
using boost::json::object;
using Clock = std::chrono::steady_clock;

const std::string kNoPage = "That page does not exist. Check the address.";
const std::string kWrongPassword = "That password is not right. Check it and try again.";
const std::string kWrongPin = "That PIN is not right. Check it and try again.";
const std::string kSignInFirst = "Sign in first, then try again.";
const std::string kNoAccess =
    "Your account does not have access to this page. Ask the person who shared it to add you.";
const std::string kBadShare =
    "This share link is invalid, expired or already used up. Ask for a new one.";

struct SignIn : Visitors {};

TEST_F(SignIn, PasswordHandsTheVisitorToTheEdgeWithATokenAndAnAuditEntry) {
  changeState(ts, [](state& st) { st.Mappings.at(0).AuthEpoch = 3; });
  // Credentials in the return address never reach the callback address.
  Reply r = post(
      "m1", "password",
      {{"password", kWikiPassword}, {"return", "http://someone:secret@WIKI.example.com/docs?a=1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string to(r.json().at("redirect").as_string());
  EXPECT_TRUE(to.starts_with("http://WIKI.example.com/.lanterfell/callback?t=")) << to;
  EXPECT_TRUE(to.ends_with("&r=%2Fdocs%3Fa%3D1")) << to;
  EXPECT_EQ(to.find("secret"), std::string::npos) << to;
  auto claims = handedOver(r, "m1");
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ(claims->Sub, "password");
  EXPECT_EQ(claims->Epoch, 3);

  ASSERT_EQ(subjectOf(post("m1", "pin", {{"pin", kWikiPin}}), "m1"), "pin");
  std::vector<AuditRow> want = {{org, "password", "resource.login", "Wiki"},
                                {org, "pin", "resource.login", "Wiki"}};
  EXPECT_TRUE(waitUntil([&] { return auditRows(ts, "resource.login") == want; }, 5s));
}

TEST_F(SignIn, WrongSecretsAreRefusedAfterThePauseEvenWithoutAStoredHash) {
  // "bare" has the password switch on but no hash; "off" has a hash but its switches off.
  auto offHash = bcryptHash(kWikiPassword);
  changeState(ts, [&](state& st) {
    model::Mapping bare = mapping("m2", "Bare", "wiki.example.com");
    bare.Auth.Password = true;
    model::Mapping off = mapping("m3", "Off", "wiki.example.com");
    off.Auth.SSO = true;
    st.Mappings.push_back(bare);
    st.Mappings.push_back(off);
    st.Secrets["m3"] = Secret{*offHash, *offHash};
  });
  struct Case {
    std::string id, method;
    object body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"m1", "password", {{"password", "wiki pas"}}, kWrongPassword},
      {"m1", "password", {{"pin", kWikiPassword}}, kWrongPassword},
      {"m1", "password", {{"password", std::string(600, 'x')}}, kWrongPassword},
      {"m1", "pin", {{"pin", kWikiPassword}}, kWrongPin},
      {"m2", "password", {{"password", ""}}, kWrongPassword},
      {"m2", "password", {{"password", kWikiPassword}}, kWrongPassword},
      {"m3", "password", {{"password", kWikiPassword}}, kWrongPassword},
      {"m3", "pin", {{"pin", kWikiPassword}}, kWrongPin},
  };
  for (const Case& c : cases) {
    auto start = Clock::now();
    Reply r = post(c.id, c.method, c.body);
    EXPECT_EQ(r.status, 401) << c.id << " " << c.method << " " << serialize(c.body);
    EXPECT_EQ(r.body, errorBody(c.message)) << c.id << " " << c.method;
    EXPECT_GE(Clock::now() - start, 300ms) << c.id << " " << c.method;
  }
}

TEST_F(SignIn, FrameRefusesBodiesOfOtherTypesAndMappingsItDoesNotServe) {
  const std::vector<std::string> bodies = {
      R"({"password":5,"return":"http://wiki.example.com/"})",
      R"({"password":"wiki pass","return":null})",
      R"({"password":"wiki pass","return":["http://wiki.example.com/"]})",
      R"({"password":{"x":"y"}})",
      R"({"password":true})",
      R"(["wiki pass"])",
      R"("wiki pass")",
      R"({"password":"wiki pass")",
      "",
  };
  for (const std::string& body : bodies) {
    Reply r = ts.call("POST", "/auth/r/m1/password", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, errorBody("Invalid request body")) << body;
  }

  changeState(ts, [&](state& st) {
    model::Mapping disabled = mapping("d1", "Disabled", "wiki.example.com");
    disabled.Auth.Password = true;
    disabled.Enabled = false;
    model::Mapping tcp = mapping("t1", "Shell", "");
    tcp.Proto = "tcp";
    tcp.Auth.Password = true;
    st.Mappings.push_back(disabled);
    st.Mappings.push_back(tcp);
    st.Mappings.push_back(mapping("u1", "Open", "wiki.example.com"));
  });
  for (const std::string& id : {std::string("d1"), std::string("t1"), std::string("u1"),
                                std::string("nothing"), std::string(300, 'a')}) {
    Reply r = post(id, "password", {{"password", kWikiPassword}});
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(r.body, errorBody(kNoPage)) << id;
  }
}

TEST_F(SignIn, ReturnAddressIsCheckedAgainstTheMapping) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"javascript:alert(1)//wiki.example.com/",
       "This sign-in link is incomplete. Open the page you wanted again and you will be brought "
       "back here."},
      {"http://wiki.example.com\\@evil.example.net/",
       "This sign-in link is incomplete. Open the page you wanted again and you will be brought "
       "back here."},
      {"https://wiki.example.com/",
       "This sign-in link is not valid. Open the page you wanted again and you will be brought "
       "back here."},
      {"http://wiki.example.com@evil.example.net/",
       "This sign-in link points somewhere else. Open the page you wanted again and you will be "
       "brought back here."},
      {"http://wiki.example.com:0080/",
       "This sign-in link points somewhere else. Open the page you wanted again and you will be "
       "brought back here."},
      {"http://wiki.example.com:8080/",
       "This sign-in link points somewhere else. Open the page you wanted again and you will be "
       "brought back here."},
      {"http://[::1]:80/",
       "This sign-in link points somewhere else. Open the page you wanted again and you will be "
       "brought back here."},
  };
  for (const auto& [address, message] : cases) {
    Reply r = post("m1", "password", {{"password", kWikiPassword}, {"return", address}});
    EXPECT_EQ(r.status, 400) << address;
    EXPECT_EQ(r.body, errorBody(message)) << address;
  }
}

TEST_F(SignIn, EveryAdmittedAttemptCountsTowardsTwelvePerKindClientAndMapping) {
  model::Mapping second = mapping("m2", "Second", "wiki.example.com");
  second.Auth.Password = true;
  auto hash = bcryptHash(kWikiPassword);
  changeState(ts, [&](state& st) {
    st.Mappings.push_back(second);
    st.Secrets["m2"] = Secret{*hash, ""};
  });
  // Refused attempts count as much as right ones.
  for (int i = 0; i < 11; ++i) {
    ASSERT_EQ(post("m1", "password", {{"password", kWikiPassword}, {"return", "x"}}).status, 400);
  }
  ASSERT_EQ(post("m1", "password", {{"password", kWikiPassword}}).status, 200);
  Reply thirteenth = post("m1", "password", {{"password", kWikiPassword}});
  EXPECT_EQ(thirteenth.status, 429);
  EXPECT_EQ(thirteenth.body, errorBody("Too many attempts. Wait a few minutes and try again."));
  EXPECT_EQ(post("m1", "pin", {{"pin", kWikiPin}}).status, 200) << "another kind";
  EXPECT_EQ(post("m2", "password", {{"password", kWikiPassword}}).status, 200) << "another mapping";
}

TEST_F(SignIn, AccountSignInFollowsMembershipAndTheMappingsLists) {
  std::string memberRole = roleNamed(ts, org, "Member");
  std::string adminRole = roleNamed(ts, org, "Admin");
  std::string root = insertUser(ts, "root@example.com", "", true);
  std::string plain = insertUser(ts, "plain@example.com", "");
  std::string listed = insertUser(ts, "listed@example.com", "");
  std::string boss = insertUser(ts, "boss@example.com", "");
  std::string outsider = insertUser(ts, "outsider@example.com", "");
  insertMember(ts, plain, org, memberRole);
  insertMember(ts, listed, org, memberRole);
  insertMember(ts, boss, org, adminRole);
  model::Mapping open = mapping("s1", "Everyone", "wiki.example.com");
  open.Auth.SSO = true;
  model::Mapping narrow = mapping("s2", "Listed", "wiki.example.com");
  narrow.Auth.SSO = true;
  narrow.Auth.AllowedUsers = {listed};
  narrow.Auth.AllowedRoles = {"0000000000ff"};
  add(open);
  add(narrow);

  struct Case {
    std::string who, mapping;
    Headers caller;
    long status;
    std::string message;  // empty: handed over with the user's address
  };
  const std::vector<Case> cases = {
      {"root", "s1", cookieOf(insertSession(ts, root)), 200, ""},
      {"root", "s2", cookieOf(insertSession(ts, root)), 200, ""},
      {"plain", "s1", cookieOf(insertSession(ts, plain)), 200, ""},
      {"plain", "s2", cookieOf(insertSession(ts, plain)), 403, kNoAccess},
      {"listed", "s2", cookieOf(insertSession(ts, listed)), 200, ""},
      {"boss", "s2", cookieOf(insertSession(ts, boss)), 200, ""},
      {"outsider", "s1", cookieOf(insertSession(ts, outsider)), 403, kNoAccess},
      {"nobody", "s1", {}, 401, kSignInFirst},
      {"server key", "s1", bearerOf(insertKey(ts, "", "ops").token()), 401, kSignInFirst},
      {"root", "m1", cookieOf(insertSession(ts, root)), 401, kSignInFirst},
  };
  for (const Case& c : cases) {
    Reply r = post(c.mapping, "sso", {}, c.caller);
    ASSERT_EQ(r.status, c.status) << c.who << " at " << c.mapping << ": " << r.body;
    if (c.message.empty()) {
      auto claims = handedOver(r, c.mapping);
      ASSERT_TRUE(claims) << c.who << ": " << claims.error().message();
      EXPECT_EQ(claims->Sub, c.who + "@example.com");
    } else {
      EXPECT_EQ(r.body, errorBody(c.message)) << c.who << " at " << c.mapping;
    }
  }
}

TEST_F(SignIn, ShareLinksCountTheirUsesAndMatchOnlyTheirMapping) {
  model::Mapping other = mapping("m2", "Other", "wiki.example.com");
  other.Auth.Password = true;
  add(other);
  Time now = Time::now();
  auto link = [&](std::string id, std::string mappingID, std::string name, std::string token,
                  Time expires, int64_t maxUses) {
    return ShareLink{id, mappingID, org, name, sha256Hex(token), expires, maxUses, 0, now};
  };
  changeState(ts, [&](state& st) {
    st.Shares = {
        link("l1", "m1", "", "once", {}, 1), link("l2", "m1", "team", "team", now.add(24h), 0),
        link("l3", "m1", "old", "old", now.add(-1s), 0), link("l4", "m2", "", "elsewhere", {}, 0)};
  });
  int64_t version = stateOf(ts).Version;

  EXPECT_EQ(subjectOf(post("m1", "share", {{"token", "once"}}), "m1"), "share:link");
  EXPECT_EQ(post("m1", "share", {{"token", "once"}}).body, errorBody(kBadShare)) << "used up";
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(subjectOf(post("m1", "share", {{"token", "team"}}), "m1"), "share:team");
  }
  for (std::string token : {"old", "elsewhere", "", "ONCE"}) {
    Reply r = post("m1", "share", {{"token", token}});
    EXPECT_EQ(r.status, 401) << token;
    EXPECT_EQ(r.body, errorBody(kBadShare)) << token;
  }

  // The counts are on disk, and no agent was told of a change.
  ts.restart();
  state after = stateOf(ts);
  EXPECT_EQ(after.Version, version);
  ASSERT_EQ(after.Shares.size(), 4u);
  EXPECT_EQ(after.Shares[0].Uses, 1);
  EXPECT_EQ(after.Shares[1].Uses, 2);
  EXPECT_EQ(after.Shares[2].Uses, 0);
  EXPECT_EQ(after.Shares[3].Uses, 0);
}

TEST_F(SignIn, HandOffNeedsAnEdgeWithAKey) {
  changeState(ts, [](state& st) {
    st.Edges.at(0).AuthKey.clear();
    model::Edge spare;
    spare.ID = "e2";
    spare.Name = "spare";
    st.Edges.push_back(spare);
  });
  Reply keyless = post("m1", "pin", {{"pin", kWikiPin}});
  changeState(ts, [](state& st) { st.Mappings.at(0).EdgeID = "gone"; });
  Reply edgeless = post("m1", "pin", {{"pin", kWikiPin}});
  for (const Reply& r : {keyless, edgeless}) {
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, errorBody("This server is not set up for sign-ins yet. Ask the "
                                "administrator to finish setting it up."));
  }
  EXPECT_TRUE(auditRows(ts, "resource.login").empty());
}

TEST_F(SignIn, InfoShowsTheMethodsProvidersAndTheSignedInUser) {
  std::string plain = insertUser(ts, "plain@example.com", "");
  changeState(ts, [&](state& st) {
    for (auto [id, name] : {std::pair{"p1", "Corp"}, std::pair{"p2", "Other"}}) {
      IdP p;
      p.ID = id;
      p.Name = name;
      st.IdPs.push_back(p);
    }
    model::Mapping sso = mapping("s1", "Team", "team.example.com");
    sso.Auth.SSO = sso.Auth.Email = true;
    st.Mappings.push_back(sso);
  });
  std::string wiki =
      R"({"name":"Wiki","host":"wiki.example.com","sso":false,"password":true,"pin":true,)"
      R"("email":false,"providers":[]})";
  EXPECT_EQ(ts.call("GET", "/auth/r/m1/info?return=x").body, wiki + "\n");
  EXPECT_EQ(ts.call("GET", "/auth/r/m1/info", "", bearerOf(insertKey(ts, "", "k").token())).body,
            wiki + "\n")
      << "an API key is no user";

  std::string team =
      R"({"name":"Team","host":"team.example.com","sso":true,"password":false,"pin":false,)"
      R"("email":%s,"providers":[{"id":"p1","name":"Corp"},{"id":"p2","name":"Other"}],)"
      R"("user":{"email":"plain@example.com","name":"plain","allowed":false}})";
  Headers cookie = cookieOf(insertSession(ts, plain));
  EXPECT_EQ(ts.call("GET", "/auth/r/s1/info", "", cookie).body, format(team, "false") + "\n");
  changeSettings(ts, admin, [](Settings& s) { s.SMTP.Host = "127.0.0.1"; });
  EXPECT_EQ(ts.call("GET", "/auth/r/s1/info", "", cookie).body, format(team, "true") + "\n");
  insertMember(ts, plain, org, roleNamed(ts, org, "Member"));
  EXPECT_NE(ts.call("GET", "/auth/r/s1/info", "", cookie).body.find(R"("allowed":true)"),
            std::string::npos);

  Reply missing = ts.call("GET", "/auth/r/nothing/info");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body,
            errorBody("This page does not need a sign-in, or it no longer exists. Check the "
                      "address, or ask the person who shared it."));
}

TEST_F(SignIn, MyResourcesListsWhatTheUserMayOpen) {
  std::string plain = insertUser(ts, "plain@example.com", "");
  std::string outsider = insertUser(ts, "outsider@example.com", "");
  insertMember(ts, plain, org, roleNamed(ts, org, "Member"));
  changeState(ts, [&](state& st) {
    model::Mapping sso = mapping("a", "Team", "team.example.com");
    sso.Auth.SSO = true;
    sso.Proto = "https";
    sso.Port = 8443;
    model::Mapping open = mapping("b", "Open", "open.example.com");
    model::Mapping wildcard = mapping("c", "Wild", "*.example.com");
    model::Mapping disabled = mapping("d", "Off", "off.example.com");
    disabled.Enabled = false;
    model::Mapping secure = mapping("e", "Secure", "secure.example.com");
    secure.Proto = "https";
    secure.Port = 443;
    model::Mapping orphan = mapping("f", "Orphan", "orphan.example.com");
    orphan.OrgID = "0000000000ff";
    st.Mappings.insert(st.Mappings.end(), {sso, open, wildcard, disabled, secure, orphan});
  });
  auto names = [&](const std::string& userID) {
    Reply r = ts.call("GET", "/api/me/resources", "", cookieOf(insertSession(ts, userID)));
    return r.body;
  };
  // m1 is protected without single sign-on, so nobody sees it.
  EXPECT_EQ(names(plain),
            R"([{"name":"Team","url":"https://team.example.com:8443","org":"Default"},)"
            R"({"name":"Open","url":"http://open.example.com","org":"Default"},)"
            R"({"name":"Secure","url":"https://secure.example.com","org":"Default"}])"
            "\n");
  EXPECT_EQ(names(outsider), "[]\n");
  // A server administrator sees every web mapping with a public address that is open or offers
  // single sign-on, also one whose organization is gone.
  std::string root = stateOf(ts).Users.at(0).ID;
  EXPECT_EQ(names(root),
            R"([{"name":"Team","url":"https://team.example.com:8443","org":"Default"},)"
            R"({"name":"Open","url":"http://open.example.com","org":"Default"},)"
            R"({"name":"Secure","url":"https://secure.example.com","org":"Default"},)"
            R"({"name":"Orphan","url":"http://orphan.example.com","org":""}])"
            "\n");
}

}  // namespace
}  // namespace lf::test
