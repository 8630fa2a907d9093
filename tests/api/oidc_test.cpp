// Single sign-on through a stand-in identity provider: the whole code flow with PKCE followed
// by hand, the provider's misbehaviours and each reason shown for them, how accounts are found,
// linked and created, and the providers' administration routes.

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include <algorithm>
#include <future>
#include <thread>

#include "api/dbfile.hpp"
#include "api/feature_view.hpp"
#include "api/fixtures.hpp"
#include "api/totp_codes.hpp"
#include "server/accounts/oidc.hpp"
#include "standins/idp_standin.hpp"

namespace lf::test {
namespace {

using standins::IdPBehaviour;
using standins::IdPStandIn;

std::unique_ptr<IdPStandIn> openIdP(IdPBehaviour b = {}) {
  auto idp = IdPStandIn::open(std::move(b));
  EXPECT_TRUE(idp.has_value());
  return idp ? std::move(*idp) : nullptr;
}

struct Provider {
  std::string issuer{};
  bool autoProvision = true;
  std::string orgID{};
  std::string roleID{};
  std::vector<std::string> allowedDomains{};
  std::string clientSecret = IdPBehaviour{}.clientSecret;
};

// Builds the JSON body for both creating and updating a provider. The issuer is sent with a "/"
// appended, so a test that reads the issuer back without it also proves that the server trims it.
std::string providerBody(const Provider& p) {
  boost::json::array domains;
  for (const auto& d : p.allowedDomains) {
    domains.emplace_back(d);
  }
  boost::json::object body{{"name", "Corp SSO"},
                           {"issuer", p.issuer + "/"},
                           {"clientId", "lanterfell"},
                           {"clientSecret", p.clientSecret},
                           {"autoProvision", p.autoProvision},
                           {"orgId", p.orgID},
                           {"roleId", p.roleID},
                           {"allowedDomains", domains}};
  return boost::json::serialize(body);
}

// Registers the provider as the administrator and gives its id.
std::string addProvider(TestServer& ts, const Headers& admin, const Provider& p) {
  Reply r = ts.call("POST", "/api/admin/idps", providerBody(p), admin);
  EXPECT_EQ(r.status, 200) << r.body;
  // The create reply is not used for the id; it comes from the last entry of the list, so this
  // relies on the newest provider being listed last.
  auto list = ts.call("GET", "/api/admin/idps", "", admin).json();
  return std::string(list.as_array().back().at("id").as_string());
}

// Keeps the "name=value" part, which is all a browser sends back. Without a ";" find gives npos
// and the whole header is returned, so a reply without a cookie yields an empty string.
std::string cookieFrom(const Reply& r) {
  std::string c = r.header("Set-Cookie");
  return c.substr(0, c.find(';'));
}

// The outcome of one browser journey: start, the provider's redirect back, the callback.
struct Journey {
  Reply start;
  // Stays default-constructed when the start did not redirect, so the start's status has to be
  // looked at first.
  Reply callback;
  std::string callbackPath;  // path and query the provider sent the browser back to
  Headers browser;           // the cookie the start set, as the browser sends it back
};

// The start and the provider's answer, stopping short of the callback.
Journey startThrough(TestServer& ts, const std::string& idpID, const std::string& ret = "",
                     const Headers& browser = {}) {
  Journey j;
  // The return path goes into the query exactly as given, so callers percent-encode it themselves:
  // "/orgs/x%3Fa%3D1" reaches the server as one parameter meaning "/orgs/x?a=1".
  j.start = ts.call("GET", "/auth/oidc/" + idpID + "/start" + (ret.empty() ? "" : "?return=" + ret),
                    "", browser);
  // A start that failed has no provider address to follow, so the journey ends here with the
  // callback path and browser cookie empty.
  if (j.start.status != 302) {
    return j;
  }
  j.browser = cookieOf(cookieFrom(j.start));
  // The Location is an absolute address at the provider, so it is requested directly and not
  // through the test server.
  Reply atProvider = request("GET", j.start.header("Location"));
  EXPECT_EQ(atProvider.status, 302) << atProvider.body;
  std::string location = atProvider.header("Location");
  auto back = boost::urls::parse_uri(location);
  EXPECT_TRUE(back.has_value());
  // The encoded forms keep the percent escapes, so code and state return to the server just as the
  // provider wrote them. Scheme and host are dropped because the test server's call takes a path.
  j.callbackPath = std::string(back->encoded_path()) + "?" + std::string(back->encoded_query());
  return j;
}

// Runs the whole journey in one browser: the callback carries the cookie its own start set,
// without which the server refuses it.
Journey signInThrough(TestServer& ts, const std::string& idpID, const std::string& ret = "") {
  Journey j = startThrough(ts, idpID, ret);
  if (j.start.status == 302) {
    j.callback = ts.call("GET", j.callbackPath, "", j.browser);
  }
  return j;
}

TEST(OIDC, CodeFlowWithPKCECreatesTheAccountAndSignsItIn) {
  auto idp = openIdP();
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  std::string org = createOrg(ts, admin, "Corp");
  // The provider below is registered with an empty role, and the new account is expected to end up
  // with this one, the organization's "Member" role.
  std::string viewer = roleNamed(ts, org, "Member");
  std::string id = addProvider(ts, admin, {.issuer = idp->issuer(), .orgID = org, .roleID = ""});

  Journey j = signInThrough(ts, id, "/orgs/x%3Fa%3D1");
  ASSERT_EQ(j.start.status, 302) << j.start.body;
  // The parameters go in key order; the redirect address is the server's own callback.
  std::string callback =
      "http%3A%2F%2F127.0.0.1%3A" + std::to_string(ts.port()) + "%2Fauth%2Foidc%2Fcallback";
  // Read from what the provider received, which proves that the redirect arrived intact. The
  // values of the challenge and the state are not known to the test, so only the fixed text around
  // them is compared.
  std::string q = idp->lastAuthQuery();
  EXPECT_TRUE(q.starts_with("client_id=lanterfell&code_challenge=")) << q;
  EXPECT_NE(q.find("&code_challenge_method=S256&redirect_uri=" + callback +
                   "&response_type=code&scope=openid%20email%20profile&state="),
            std::string::npos)
      << q;

  ASSERT_EQ(j.callback.status, 302) << j.callback.body;
  EXPECT_EQ(j.callback.header("Location"), "/orgs/x?a=1");
  EXPECT_EQ(idp->refusedExchanges(), 0);
  Headers session = cookieOf(cookieFrom(j.callback));
  auto me = ts.call("GET", "/api/me", "", session).json();
  EXPECT_EQ(me.at("email").as_string(), "ann@example.com");
  EXPECT_EQ(me.at("name").as_string(), "Ann");

  state st = stateOf(ts);
  const User* u = findUserByEmail(st, "ann@example.com");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->IdP, id);
  EXPECT_EQ(u->IdPSub, "sub-1");
  // An account created by sign-on has no password hash, unlike one that is linked later and keeps
  // its password.
  EXPECT_TRUE(u->PassHash.empty());
  const Member* m = findMember(st, u->ID, org);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->RoleID, viewer);
  // Compares the newest login row, so sign-ins recorded before this one do not matter.
  EXPECT_EQ(auditRows(ts, "login").back(),
            (AuditRow{"", "ann@example.com", "login", "oidc:Corp SSO"}));

  // A state is good for one callback only.
  Reply again = ts.call("GET", j.callbackPath, "", j.browser);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, "sign-in expired, please try again\n");
  EXPECT_EQ(again.header("Content-Type"), "text/plain; charset=utf-8");
}

// Each case breaks one step of the flow and expects the exact text for it. Trouble with discovery
// shows at the start as a 502; the provider's own error and failures of the token or user
// information calls show at the callback as a 400; a refused domain or missing account is a 403.
TEST(OIDC, ProviderMisbehaviourIsRefusedWithItsReason) {
  struct Case {
    std::string what;
    IdPBehaviour behaviour;
    Provider provider;
    int status;
    std::string body;
  };
  IdPBehaviour base;
  // Applies one change to a copy of the default behaviour, so a case cannot affect the ones after
  // it.
  auto with = [&](auto change) {
    IdPBehaviour b = base;
    change(b);
    return b;
  };
  // The cases follow the order of the flow: discovery, authorization, token exchange, user
  // information, then the server's own account rules. The number in brackets is the status the
  // provider gave, as in "(401)" for a token status set to 401, while the browser gets a 400.
  const std::vector<Case> cases = {
      {"discovery status",
       with([](auto& b) { b.discoveryStatus = 500; }),
       {},
       502,
       "identity provider unreachable: discovery returned 500\n"},
      {"no token endpoint",
       with([](auto& b) { b.discoveryWithoutToken = true; }),
       {},
       502,
       "identity provider unreachable: provider discovery document is missing endpoints\n"},
      {"provider error",
       with([](auto& b) { b.authError = "access_denied"; }),
       {},
       400,
       "identity provider said: access_denied\n"},
      {"token exchange",
       with([](auto& b) { b.tokenStatus = 401; }),
       {},
       400,
       "sign-in failed: token exchange failed (401)\n"},
      {"wrong client secret",
       base,
       {.clientSecret = "not-the-secret"},
       400,
       "sign-in failed: token exchange failed (400)\n"},
      {"user information",
       with([](auto& b) { b.userInfoStatus = 503; }),
       {},
       400,
       "sign-in failed: userinfo failed (503)\n"},
      {"unverified boolean",
       with([](auto& b) { b.userInfo = R"({"sub":"s","email":"a@b.c","email_verified":false})"; }),
       {},
       400,
       "sign-in failed: your email address is not verified at the identity provider\n"},
      {"unverified text",
       with(
           [](auto& b) { b.userInfo = R"({"sub":"s","email":"a@b.c","email_verified":"False"})"; }),
       {},
       400,
       "sign-in failed: your email address is not verified at the identity provider\n"},
      {"no e-mail",
       with([](auto& b) { b.userInfo = R"({"sub":"s","name":"N"})"; }),
       {},
       400,
       "sign-in failed: the identity provider did not return an email address\n"},
      {"domain",
       base,
       {.allowedDomains = {" Other.org "}},
       403,
       "your email domain is not allowed to sign in here\n"},
      {"no auto accounts",
       base,
       {.autoProvision = false},
       403,
       "no account exists for ann@example.com; ask an administrator to invite you\n"},
  };
  for (const Case& c : cases) {
    // Provider and server are new for each case, because cached discovery documents and created
    // accounts would otherwise carry over into the next one.
    auto idp = openIdP(c.behaviour);
    TestServer ts;
    Headers admin = cookieOf(adminCookie(ts));
    Provider p = c.provider;
    p.issuer = idp->issuer();
    Journey j = signInThrough(ts, addProvider(ts, admin, p));
    // The reply where the journey stopped: the start itself if it did not redirect, else the
    // callback.
    const Reply& last = j.start.status == 302 ? j.callback : j.start;
    EXPECT_EQ(last.status, c.status) << c.what;
    EXPECT_EQ(last.body, c.body) << c.what;
    // A refusal must leave the browser without any cookie, and the single user counted below is
    // the administrator, so no account was created on the way to the error either.
    EXPECT_EQ(last.header("Set-Cookie"), "") << c.what;
    EXPECT_EQ(stateOf(ts).Users.size(), 1u) << c.what;
  }
}

TEST(OIDC, AccountsAreFoundByLinkThenByAddress) {
  auto idp = openIdP();
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  // Without automatic accounts a sign-in can succeed only by finding an existing one, so every 302
  // in this test proves a match.
  std::string id = addProvider(ts, admin, {.issuer = idp->issuer(), .autoProvision = false});
  std::string existing = insertUser(ts, "ANN@example.com", "a password of hers", false);

  // First sign-on with a verified address links the password account (address compared
  // without case); it keeps its password.
  idp->set({.userInfo = R"({"sub":"sub-1","email":"Ann@Example.com","email_verified":true})"});
  ASSERT_EQ(signInThrough(ts, id).callback.status, 302);
  state st = stateOf(ts);
  // Looked up by id and not by address, which shows that the link was written to the account that
  // was already there.
  const User* u = findByID(st.Users, existing);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->IdP, id);
  EXPECT_EQ(u->IdPSub, "sub-1");
  EXPECT_FALSE(signIn(ts, "ann@example.com", "a password of hers").empty());

  // Once linked, the subject decides: a changed address and a domain now outside the allowed
  // list still sign the same account in; "email_verified" given as a number is accepted.
  ASSERT_EQ(ts.call("PUT", "/api/admin/idps/" + id,
                    providerBody({.issuer = idp->issuer(),
                                  .autoProvision = false,
                                  .allowedDomains = {"other.org"},
                                  .clientSecret = ""}),
                    admin)
                .status,
            200);
  // The subject is unchanged, but the address matches no account and its domain is not
  // "other.org". Matching by address first, or checking the domain of a linked account, would turn
  // this sign-in into a refusal.
  idp->set({.userInfo = R"({"sub":"sub-1","email":"ann@new.example","email_verified":1})"});
  Journey j = signInThrough(ts, id);
  ASSERT_EQ(j.callback.status, 302) << j.callback.body;
  EXPECT_EQ(j.callback.header("Location"), "/");
  auto me = ts.call("GET", "/api/me", "", cookieOf(cookieFrom(j.callback))).json();
  EXPECT_EQ(me.at("id").as_string(), existing);
}

TEST(OIDC, ReturnPathsOutsideThisServerLeadHome) {
  // A return path must start with a single "/" and hold no backslash, space or control character.
  // Browsers read "\" as "/" and drop tabs and line breaks, so "/\t/evil.example/" would become
  // "//evil.example/", another host. The length limit is 2048 bytes: "/" with 2047 letters passes
  // and one letter more leads home. The NUL case is built with an explicit length, since a plain
  // literal would end at the NUL and test just "/".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/orgs/a?b=c", "/orgs/a?b=c"},
      {"//evil.example/x", "/"},
      {"/\\evil.example", "/"},
      {"/x\\y", "/"},
      {"/\t/evil.example/", "/"},
      {"/\n/evil.example", "/"},
      {"/a b", "/"},
      {std::string("/\0x", 3), "/"},
      {"/\x7f", "/"},
      {"https://evil.example/", "/"},
      {"", "/"},
      {"orgs", "/"},
      {"/" + std::string(2047, 'a'), "/" + std::string(2047, 'a')},
      {"/" + std::string(2048, 'a'), "/"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(safeReturn(in), want) << in.substr(0, 40);
  }

  // Through the routes: a line break in the return path leads home after sign-in.
  auto idp = openIdP();
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  std::string id = addProvider(ts, admin, {.issuer = idp->issuer()});
  // Decodes to "/", a line break and "/evil.example", one of the paths refused above, now passing
  // through the query decoding of the start route.
  Journey j = signInThrough(ts, id, "%2F%0A%2Fevil.example");
  ASSERT_EQ(j.callback.status, 302) << j.callback.body;
  EXPECT_EQ(j.callback.header("Location"), "/");
}

TEST(OIDC, OnlyTheBrowserThatStartedASignInCanFinishIt) {
  auto idp = openIdP();
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  std::string id = addProvider(ts, admin, {.issuer = idp->issuer()});

  // An attacker's unused callback opened in a victim's browser, which carries no cookie or the
  // cookie of a sign-in of its own, is refused like an unknown state, and the state is spent.
  Journey attacker = startThrough(ts, id);
  Journey victim = startThrough(ts, id);
  ASSERT_EQ(attacker.start.status, 302);
  // The two browsers must hold different cookies, or the second round of the loop below would be
  // the rightful browser and prove nothing.
  ASSERT_NE(attacker.browser, victim.browser);
  for (const Headers& other : {Headers{}, victim.browser}) {
    // Each round needs a new sign-in, because the refused callback uses up its state.
    Journey fresh = startThrough(ts, id);
    Reply r = ts.call("GET", fresh.callbackPath, "", other);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "sign-in expired, please try again\n");
    // The right browser comes second and is refused as well, which shows that the mismatch removed
    // the state and did not merely reject the request.
    EXPECT_EQ(ts.call("GET", fresh.callbackPath, "", fresh.browser).status, 400);
  }
  EXPECT_EQ(stateOf(ts).Users.size(), 1u);

  // One browser with two sign-ins in flight finishes both: the second start keeps its cookie.
  Journey first = startThrough(ts, id);
  Journey second = startThrough(ts, id, "", first.browser);
  EXPECT_EQ(second.start.header("Set-Cookie").substr(0, 72),
            first.start.header("Set-Cookie").substr(0, 72));
  // Finished in reverse order, so completing one sign-in must neither drop the other's state nor
  // change the cookie value it is tied to.
  EXPECT_EQ(ts.call("GET", second.callbackPath, "", first.browser).status, 302);
  EXPECT_EQ(ts.call("GET", first.callbackPath, "", first.browser).status, 302);
  // The cookie goes only to the sign-on routes and lasts ten minutes. SameSite=Lax matters here:
  // the callback is a top-level navigation coming from the provider's site, on which a Strict
  // cookie would not be sent.
  EXPECT_NE(first.start.header("Set-Cookie")
                .find("; Path=/auth/oidc/; Max-Age=600; HttpOnly; "
                      "SameSite=Lax"),
            std::string::npos);
}

// Linking to an existing account needs a stronger statement than signing in to a linked one. A
// missing value, 0, 1 or "yes" is refused here with a 403, although 1 is accepted once the subject
// is linked. An explicit false is refused earlier, with a 400, whether or not an account exists.
TEST(OIDC, AddressesLinkOnlyWhenVerifiedAndNeverAcrossSubjects) {
  auto idp = openIdP();
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  std::string id = addProvider(ts, admin, {.issuer = idp->issuer()});
  const std::string unverified = "your email address is not verified at the identity provider\n";
  struct Case {
    std::string userInfo;
    long status;
    std::string body;
  };
  // Against the administrator's password account, whatever the spelling of its address.
  const std::vector<Case> cases = {
      {R"({"sub":"s1","email":"admin@example.com"})", 403, unverified},
      {R"({"sub":"s1","email":"admin@example.com","email_verified":0})", 403, unverified},
      {R"({"sub":"s1","email":"admin@example.com","email_verified":1})", 403, unverified},
      {R"({"sub":"s1","email":" ADMIN@example.com ","email_verified":"yes"})", 403, unverified},
      {R"({"sub":"s1","email":" ADMIN@Example.com ","email_verified":"True"})", 302, ""},
      {R"({"sub":"s2","email":"admin@example.com","email_verified":true})", 403,
       "this email address belongs to an account that signs in another way\n"},
  };
  // The cases share one server and their order matters: the first four leave the account unlinked,
  // the fifth links it to s1, and only then can the sixth show that s2 is turned away despite a
  // verified address.
  for (const Case& c : cases) {
    idp->set({.userInfo = c.userInfo});
    Journey j = signInThrough(ts, id);
    EXPECT_EQ(j.callback.status, c.status) << c.userInfo;
    if (c.status != 302) {
      EXPECT_EQ(j.callback.body, c.body) << c.userInfo;
      EXPECT_EQ(j.callback.header("Set-Cookie"), "") << c.userInfo;
    }
  }
  state st = stateOf(ts);
  // Automatic accounts are on for this provider, so a single user also shows that a refused
  // address, or one spelled with spaces and capitals, did not become a second account.
  ASSERT_EQ(st.Users.size(), 1u);
  EXPECT_EQ(st.Users[0].IdPSub, "s1");

  // A provider that is gone holds no account: another one may link it.
  std::string second = addProvider(ts, admin, {.issuer = idp->issuer()});
  ASSERT_EQ(ts.call("DELETE", "/api/admin/idps/" + id, "", admin).status, 200);
  ASSERT_EQ(signInThrough(ts, second).callback.status, 302);
  EXPECT_EQ(stateOf(ts).Users[0].IdP, second);
}

TEST(OIDC, AnAccountWithASecondFactorStillAsksForIt) {
  // The provider vouches for the administrator's own address, so the journey links to that
  // account, the one that gets a second factor below.
  auto idp =
      openIdP({.userInfo = R"({"sub":"s1","email":"admin@example.com","email_verified":true})"});
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  std::string id = addProvider(ts, admin, {.issuer = idp->issuer()});
  std::string secret =
      std::string(ts.call("POST", "/api/me/2fa/setup", "", admin).json().at("secret").as_string());
  ASSERT_EQ(ts.call("POST", "/api/me/2fa/enable", R"({"code":")" + totpCode(secret) + "\"}", admin)
                .status,
            200);

  Journey j = signInThrough(ts, id, "/orgs");
  ASSERT_EQ(j.callback.status, 302) << j.callback.body;
  std::string to = j.callback.header("Location");
  ASSERT_TRUE(to.starts_with("/#totp=")) << to;
  EXPECT_EQ(j.callback.header("Set-Cookie"), "") << "no session before the second step";
  // Cuts the seven characters of "/#totp=", leaving the ticket. It travels in the fragment, which
  // a browser does not send to servers; the test posts it together with a code, and that reply
  // sets the session cookie.
  std::string ticket = to.substr(7);
  Reply step = ts.call("POST", "/api/login/totp",
                       R"({"ticket":")" + ticket + R"(","code":")" + totpCode(secret, 1) + "\"}");
  ASSERT_EQ(step.status, 200) << step.body;
  EXPECT_EQ(ts.call("GET", "/api/me", "", cookieOf(cookieFrom(step))).status, 200);
}

TEST(OIDC, FloodsOfStartsStopGrowingThePendingStates) {
  auto idp = openIdP();
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  std::string id = addProvider(ts, admin, {.issuer = idp->issuer()});
  auto pending = [&] { return flowCount(ts, FlowTable::OAuthStates); };
  auto limiterKeys = [&] { return flowCount(ts, FlowTable::Limiter); };
  // Longer than the 2048 bytes a return path may have. Such a start is still answered with a
  // redirect, so the test also covers oversized input from a flood.
  std::string longReturn = "/" + std::string(3000, 'a');
  // Counts the replies to 40 starts by status. Comparing the whole map afterwards also rules out
  // any status that is not listed.
  auto flood = [&] {
    std::map<long, int> statuses;
    for (int i = 0; i < 40; ++i) {
      ++statuses[ts.call("GET", "/auth/oidc/" + id + "/start?return=" + longReturn).status];
    }
    return statuses;
  };
  // One address holds at most 16 sign-ins in flight and starts at most 30 in five minutes.
  EXPECT_EQ(flood(), (std::map<long, int>{{302, 30}, {429, 10}}));
  // 30 starts were accepted but 16 states remain, so the cap holds by letting 14 of them go and
  // not by refusing the starts.
  EXPECT_EQ(pending(), 16u);
  size_t keys = limiterKeys();
  EXPECT_EQ(flood(), (std::map<long, int>{{429, 40}}));
  EXPECT_EQ(pending(), 16u);
  // Refused starts must not add limiter entries, or a flood could grow that table in place of the
  // states.
  EXPECT_EQ(limiterKeys(), keys);
  EXPECT_EQ(flowCount(ts, FlowTable::OAuthStates, "127.0.0.1"), 16u);
  // Another address is not held up, and made-up providers leave nothing behind.
  EXPECT_EQ(requestFrom("127.0.0.2", "GET", ts.url("/auth/oidc/" + id + "/start")).status, 302);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(ts.call("GET", "/auth/oidc/made-up-" + std::to_string(i) + "/start").status, 404);
  }
  // The one new key belongs to 127.0.0.2. The 20 unknown provider ids add none, so made-up paths
  // cannot fill the limiter.
  EXPECT_EQ(limiterKeys(), keys + 1);
}

TEST(OIDC, AHangingProviderHoldsUpNoAdministrator) {
  // Discovery hangs until release() is called and then answers 500, so the starts that were let
  // through end as 502.
  auto idp = openIdP({.discoveryStatus = 500, .holdDiscovery = true});
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  std::string id = addProvider(ts, admin, {.issuer = idp->issuer()});
  // The status with nothing hanging is the yardstick for the later call, so the test does not
  // depend on what this route answers here.
  long idle = ts.call("GET", "/api/versions", "", admin).status;

  // Starts from several addresses hang in discovery; each address has at most two running
  // and two waiting, the rest are turned away at once.
  std::vector<std::future<Reply>> starts;
  for (int client = 2; client <= 4; ++client) {
    for (int i = 0; i < 6; ++i) {
      // The async policy gives each start its own thread; a deferred one would not run before
      // get() and would never count as ready. The client number is captured by value because the
      // loop changes it while the threads run.
      starts.push_back(std::async(std::launch::async, [&, client] {
        return requestFrom("127.0.0." + std::to_string(client), "GET",
                           ts.url("/auth/oidc/" + id + "/start"));
      }));
    }
  }
  // Waits until the refused starts have their answers and the provider holds the others.
  auto refusedSoFar = [&] {
    // A wait of zero only polls. It leaves the reply in the future, which matters because get()
    // may be called just once on each.
    return std::count_if(starts.begin(), starts.end(), [](const std::future<Reply>& f) {
      return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
  };
  // Three addresses with six starts each make 18; four per address are held or waiting, so two per
  // address, 6 in all, are refused. The wait gives up after 3000 rounds of 10 ms, about 30
  // seconds, and lets the expectations below fail.
  for (int i = 0; i < 3000 && (refusedSoFar() < 6 || idp->heldDiscoveries() == 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The administrator's own outbound call is answered while the provider still hangs.
  Reply versions = ts.call("GET", "/api/versions", "", admin);
  // Checked after the administrator's reply has arrived, which proves that the provider was still
  // hanging while that call was answered.
  EXPECT_GT(idp->heldDiscoveries(), 0);
  EXPECT_EQ(versions.status, idle);
  // Must come before the get() calls, which would otherwise wait for the held starts. The checks
  // above use EXPECT for the same reason: leaving the test early would destroy the futures, and
  // those from std::async block until their threads end.
  idp->release();
  std::map<long, int> statuses;
  for (auto& f : starts) {
    ++statuses[f.get().status];
  }
  EXPECT_EQ(statuses[429], 6) << "two of six per address";
  EXPECT_EQ(statuses[502], 12);

  // The failure is remembered: new starts answer at once without calling the provider.
  int calls = idp->discoveries();
  Reply again = requestFrom("127.0.0.5", "GET", ts.url("/auth/oidc/" + id + "/start"));
  EXPECT_EQ(again.status, 502);
  EXPECT_EQ(again.body, "identity provider unreachable: discovery returned 500\n");
  EXPECT_EQ(idp->discoveries(), calls);
}

TEST(OIDC, AuthorizationEndpointWithAQueryGetsTheParametersAfterAnAmpersand) {
  // Gives the authorization endpoint a query of its own. A second "?" would make the client id
  // part of the tenant value, so the parameters must be joined with "&".
  auto idp = openIdP({.authQuery = "tenant=t1"});
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  std::string id = addProvider(ts, admin, {.issuer = idp->issuer()});
  Reply start = ts.call("GET", "/auth/oidc/" + id + "/start");
  ASSERT_EQ(start.status, 302);
  EXPECT_TRUE(
      start.header("Location").starts_with(idp->issuer() + "/authorize?tenant=t1&client_id="))
      << start.header("Location");
  EXPECT_EQ(ts.call("GET", "/auth/oidc/nosuch/start").body, "unknown provider\n");
  // A made-up state without a cookie is refused with the same status as an expired sign-in.
  EXPECT_EQ(ts.call("GET", "/auth/oidc/callback?state=made-up&code=x").status, 400);
}

TEST(IdPAdmin, ProvidersAreCheckedListedWithoutSecretsAndSealed) {
  auto idp = openIdP();
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  // A name of blanks counts as missing, and an issuer without a scheme is not taken for a URL.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"name":" ","issuer":"https://id.example","clientId":"c"})",
       "Name, issuer URL and client ID are required"},
      {R"({"name":"N","issuer":"https://id.example"})",
       "Name, issuer URL and client ID are required"},
      {R"({"name":"N","issuer":"id.example","clientId":"c"})", "Issuer must be a URL"},
  };
  for (const auto& [body, message] : bad) {
    Reply r = ts.call("POST", "/api/admin/idps", body, admin);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, errorBody(message)) << body;
  }
  // The body is otherwise complete, so the unknown id is what gets refused.
  EXPECT_EQ(
      ts.call("PUT", "/api/admin/idps/nosuch", providerBody({.issuer = "https://x"}), admin).body,
      errorBody("No such provider"));

  std::string id = addProvider(ts, admin, {.issuer = idp->issuer()});
  auto listed = ts.call("GET", "/api/admin/idps", "", admin).json().as_array().at(0).as_object();
  EXPECT_EQ(listed.at("issuer").as_string(), idp->issuer());  // trailing "/" removed
  EXPECT_FALSE(listed.contains("clientSecret"));
  // Asked without a session, as the sign-in page would be: id and name are given out, the issuer
  // and client id are not.
  EXPECT_EQ(ts.call("GET", "/api/public").body, R"({"needsSetup":false,"providers":[{"id":")" + id +
                                                    R"(","name":"Corp SSO"}]})"
                                                    "\n");
  // Reads the stored row straight from the database, past the server's own decoding, to show that
  // the secret is not there in plain text.
  auto conn = openDisk(ts.dir());
  auto row = rowData(conn, "idp", id);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->find(IdPBehaviour{}.clientSecret), std::string::npos);

  // Discovery is cached, and saving the provider drops the cached document; an edit with an
  // empty secret keeps the stored one (the exchange below would fail without it).
  ASSERT_EQ(signInThrough(ts, id).callback.status, 302);
  ASSERT_EQ(signInThrough(ts, id).callback.status, 302);
  // Two complete sign-ins share one discovery; the count goes to 2 only after the update below.
  EXPECT_EQ(idp->discoveries(), 1);
  ASSERT_EQ(ts.call("PUT", "/api/admin/idps/" + id,
                    providerBody({.issuer = idp->issuer(), .clientSecret = ""}), admin)
                .status,
            200);
  ASSERT_EQ(signInThrough(ts, id).callback.status, 302);
  EXPECT_EQ(idp->discoveries(), 2);

  ts.restart();
  // After a restart the state has to come from disk, so the stored secret must decode to the
  // original. It also confirms that the update with an empty secret did not overwrite it.
  EXPECT_EQ(stateOf(ts).IdPs.at(0).ClientSecret, IdPBehaviour{}.clientSecret);
  EXPECT_EQ(ts.call("DELETE", "/api/admin/idps/" + id, "", admin).body, "{\"ok\":true}\n");
  EXPECT_TRUE(stateOf(ts).IdPs.empty());
  // Deleting a provider that is already gone succeeds too, so a repeated request does no harm.
  EXPECT_EQ(ts.call("DELETE", "/api/admin/idps/" + id, "", admin).status, 200);
}

}  // namespace
}  // namespace lf::test
