// Single sign-on through a stand-in identity provider: the whole code flow with PKCE followed
// by hand, the provider's misbehaviours and each reason shown for them, how accounts are found,
// linked and created, and the providers' administration routes.

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "api/dbfile.hpp"
#include "api/fixtures.hpp"
#include "server/oidc.hpp"
#include "standins/idp_standin.hpp"

namespace lf::test {
namespace {

using standins::IdPBehaviour;
using standins::IdPStandIn;

// A failed start is recorded as a test failure and gives null. EXPECT is used because ASSERT
// cannot appear in a function that returns a value, so the caller goes on running after a failure.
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

// Builds the JSON for both creating and updating a provider. A "/" is added to the issuer on
// purpose: the administration test expects it to be gone from the listed value.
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
  // The id is read from the end of the provider list, not from the reply, so this relies on a new
  // provider being listed last.
  Reply r = ts.call("POST", "/api/admin/idps", providerBody(p), admin);
  EXPECT_EQ(r.status, 200) << r.body;
  auto list = ts.call("GET", "/api/admin/idps", "", admin).json();
  return std::string(list.as_array().back().at("id").as_string());
}

// The outcome of one browser journey: start, the provider's redirect back, the callback.
struct Journey {
  Reply start;
  Reply callback;
  std::string callbackPath;  // path and query the provider sent the browser back to
};

// Plays the browser's part by hand, one request per redirect. The return path goes into the query
// as it stands, so the caller must percent-encode it.
Journey signInThrough(TestServer& ts, const std::string& idpID, const std::string& ret = "") {
  Journey j;
  j.start =
      ts.call("GET", "/auth/oidc/" + idpID + "/start" + (ret.empty() ? "" : "?return=" + ret));
  // A start that is not a redirect, such as the 502 for a failed discovery, ends the journey here.
  // The callback reply then keeps its initial value, and callers must look at the start reply
  // instead.
  if (j.start.status != 302) {
    return j;
  }
  Reply atProvider = request("GET", j.start.header("Location"));
  EXPECT_EQ(atProvider.status, 302) << atProvider.body;
  std::string location = atProvider.header("Location");
  auto back = boost::urls::parse_uri(location);
  EXPECT_TRUE(back.has_value());
  // The encoded parts keep their percent-escapes, so the state and code reach the server exactly
  // as the provider wrote them. Scheme and host are dropped because the test server is called by
  // path.
  j.callbackPath = std::string(back->encoded_path()) + "?" + std::string(back->encoded_query());
  j.callback = ts.call("GET", j.callbackPath);
  return j;
}

// Keeps the "name=value" part and cuts the attributes from the first ";" on. Without a ";" the
// find gives npos and the whole header is kept.
std::string cookieFrom(const Reply& r) {
  std::string c = r.header("Set-Cookie");
  return c.substr(0, c.find(';'));
}

TEST(OIDC, CodeFlowWithPKCECreatesTheAccountAndSignsItIn) {
  auto idp = openIdP();
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  std::string org = createOrg(ts, admin, "Corp");
  std::string viewer = roleNamed(ts, org, "Member");
  // With an empty role id the new account is expected to get the built-in Member role, which is
  // looked up above and compared with the membership below.
  std::string id = addProvider(ts, admin, {.issuer = idp->issuer(), .orgID = org, .roleID = ""});

  // The escapes decode to "/orgs/x?a=1", which is where the callback must finally redirect. Sent
  // unescaped, the inner "?" and "=" would blur into the start request's own query.
  Journey j = signInThrough(ts, id, "/orgs/x%3Fa%3D1");
  ASSERT_EQ(j.start.status, 302) << j.start.body;
  // The parameters go in key order; the redirect address is the server's own callback.
  std::string callback =
      "http%3A%2F%2F127.0.0.1%3A" + std::to_string(ts.port()) + "%2Fauth%2Foidc%2Fcallback";
  std::string q = idp->lastAuthQuery();
  // The challenge and the state differ from run to run, so the query is checked in two pieces: up
  // to the challenge value, and from the challenge method up to the state value.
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
  // The pointer leads into the local copy of the state, so that copy has to outlive it.
  const User* u = findUserByEmail(st, "ann@example.com");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->IdP, id);
  EXPECT_EQ(u->IdPSub, "sub-1");
  EXPECT_TRUE(u->PassHash.empty());
  const Member* m = findMember(st, u->ID, org);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->RoleID, viewer);
  // The organization column is empty because signing in belongs to no organization, and the detail
  // is "oidc:" followed by the provider's name.
  EXPECT_EQ(auditRows(ts, "login").back(),
            (AuditRow{"", "ann@example.com", "login", "oidc:Corp SSO"}));

  // A state is good for one callback only.
  Reply again = ts.call("GET", j.callbackPath);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, "sign-in expired, please try again\n");
  EXPECT_EQ(again.header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(OIDC, ProviderMisbehaviourIsRefusedWithItsReason) {
  struct Case {
    std::string what;
    IdPBehaviour behaviour;
    Provider provider;
    int status;
    std::string body;
  };
  IdPBehaviour base;
  // Copies the well-behaved defaults and applies one change, so each such case differs from a
  // working provider in a single point.
  auto with = [&](auto change) {
    IdPBehaviour b = base;
    change(b);
    return b;
  };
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
    // Every case has its own provider and server, so no cached discovery document, state or
    // account carries over from the case before.
    auto idp = openIdP(c.behaviour);
    TestServer ts;
    Headers admin = cookieOf(adminCookie(ts));
    Provider p = c.provider;
    p.issuer = idp->issuer();
    Journey j = signInThrough(ts, addProvider(ts, admin, p));
    // The refusal may come at the start or at the callback; this picks the reply on which the
    // journey ended.
    const Reply& last = j.start.status == 302 ? j.callback : j.start;
    EXPECT_EQ(last.status, c.status) << c.what;
    EXPECT_EQ(last.body, c.body) << c.what;
    EXPECT_EQ(last.header("Set-Cookie"), "") << c.what;
    // The one user is the administrator, so a refused sign-on has left no account behind.
    EXPECT_EQ(stateOf(ts).Users.size(), 1u) << c.what;
  }
}

TEST(OIDC, AccountsAreFoundByLinkThenByAddress) {
  auto idp = openIdP();
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  // With automatic accounts off, a sign-on can succeed only by finding an account that exists;
  // otherwise it would end with the 403 of the "no auto accounts" case.
  std::string id = addProvider(ts, admin, {.issuer = idp->issuer(), .autoProvision = false});
  std::string existing = insertUser(ts, "ANN@example.com", "a password of hers", false);

  // First sign-on links the password account (address compared without case); it keeps its
  // password.
  ASSERT_EQ(signInThrough(ts, id).callback.status, 302);
  state st = stateOf(ts);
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
  // The subject is the one linked above. The new address belongs to no account, and its domain
  // new.example is not the allowed other.org, so a lookup by address could not succeed.
  idp->set({.userInfo = R"({"sub":"sub-1","email":"ann@new.example","email_verified":1})"});
  Journey j = signInThrough(ts, id);
  ASSERT_EQ(j.callback.status, 302) << j.callback.body;
  EXPECT_EQ(j.callback.header("Location"), "/");
  auto me = ts.call("GET", "/api/me", "", cookieOf(cookieFrom(j.callback))).json();
  EXPECT_EQ(me.at("id").as_string(), existing);
}

TEST(OIDC, ReturnPathsOutsideThisServerLeadHome) {
  // Browsers read "//host" as an address on another host and treat "\" like "/", so both forms
  // would leave this server. A value without a leading "/" also gives the home page, while a local
  // path keeps its query.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/orgs/a?b=c", "/orgs/a?b=c"},
      {"//evil.example/x", "/"},
      {"/\\evil.example", "/"},
      {"https://evil.example/", "/"},
      {"", "/"},
      {"orgs", "/"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(safeReturn(in), want) << in;
  }
}

TEST(OIDC, AuthorizationEndpointWithAQueryGetsTheParametersAfterAnAmpersand) {
  // The authorization address already has a "?", so the sign-on parameters must be joined with
  // "&"; a second "?" would become part of the tenant value.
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
  EXPECT_EQ(ts.call("GET", "/auth/oidc/callback?state=made-up&code=x").status, 400);
}

TEST(IdPAdmin, ProvidersAreCheckedListedWithoutSecretsAndSealed) {
  auto idp = openIdP();
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  // A name of blanks counts as missing, a missing client ID gives the same message, and
  // "id.example" fails for want of a scheme.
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
  EXPECT_EQ(
      ts.call("PUT", "/api/admin/idps/nosuch", providerBody({.issuer = "https://x"}), admin).body,
      errorBody("No such provider"));

  std::string id = addProvider(ts, admin, {.issuer = idp->issuer()});
  // The auto variable copies the object out, which is needed because the parsed reply is a
  // temporary that ends with this statement.
  auto listed = ts.call("GET", "/api/admin/idps", "", admin).json().as_array().at(0).as_object();
  EXPECT_EQ(listed.at("issuer").as_string(), idp->issuer());  // trailing "/" removed
  EXPECT_FALSE(listed.contains("clientSecret"));
  // The public list is read without signing in and holds just the id and name of the provider.
  // Comparing the whole body would show any further field.
  EXPECT_EQ(ts.call("GET", "/api/public").body, R"({"needsSetup":false,"providers":[{"id":")" + id +
                                                    R"(","name":"Corp SSO"}]})"
                                                    "\n");
  // Reads the stored row from the database itself, since the API leaves the secret out and could
  // not show whether it is kept in clear text.
  auto conn = openDisk(ts.dir());
  auto row = rowData(conn, "idp", id);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->find(IdPBehaviour{}.clientSecret), std::string::npos);

  // Discovery is cached, and saving the provider drops the cached document; an edit with an
  // empty secret keeps the stored one (the exchange below would fail without it).
  ASSERT_EQ(signInThrough(ts, id).callback.status, 302);
  ASSERT_EQ(signInThrough(ts, id).callback.status, 302);
  EXPECT_EQ(idp->discoveries(), 1);
  ASSERT_EQ(ts.call("PUT", "/api/admin/idps/" + id,
                    providerBody({.issuer = idp->issuer(), .clientSecret = ""}), admin)
                .status,
            200);
  ASSERT_EQ(signInThrough(ts, id).callback.status, 302);
  EXPECT_EQ(idp->discoveries(), 2);

  // After a restart the state comes from disk, so this shows that the sealed secret can be opened
  // again, and that the edit with an empty secret did not store an empty one.
  ts.restart();
  EXPECT_EQ(stateOf(ts).IdPs.at(0).ClientSecret, IdPBehaviour{}.clientSecret);
  EXPECT_EQ(ts.call("DELETE", "/api/admin/idps/" + id, "", admin).body, "{\"ok\":true}\n");
  EXPECT_TRUE(stateOf(ts).IdPs.empty());
  // Deleting a provider that is already gone succeeds as well.
  EXPECT_EQ(ts.call("DELETE", "/api/admin/idps/" + id, "", admin).status, 200);
}

}  // namespace
}  // namespace lf::test
