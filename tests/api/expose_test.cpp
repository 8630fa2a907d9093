// Temporary exposures against the real server with a fast sweep: what create answers and
// stores (mapping, companion site, defaults, hostnames, ports), every refusal with its message
// and nothing left behind, the limits (20 per organization, the tunnel address plan), renew,
// get, list and withdraw, and the whole lifecycle with the stand-in agents: the edge serves the
// exposure through the companion site's tunnel, expiry removes it and the edge stops serving.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "api/echo_service.hpp"
#include "api/feature_view.hpp"
#include "api/fixtures.hpp"
#include "standins/edge_agent.hpp"
#include "standins/site_agent.hpp"

namespace lf::test {
namespace {

using namespace std::chrono_literals;
using boost::json::array;
using boost::json::object;

// Starts from the harness's own test options and shortens the sweep to 20 ms, so a removal shows
// up well inside the 5 or 10 s that the tests wait for it. Tests that need another limit change
// the returned copy before they build the fixture.
Options fastSweep() {
  Options o = TestServer::testOptions();
  o.ExposeSweepInterval = 20ms;
  o.PollWait = 2s;
  return o;
}

// Seconds from now until the time, read from RFC 3339 text.
double secondsUntil(const json::Value& text) {
  // Text that does not parse records a failure here and gives -1, which lies outside the range of
  // every EXPECT_NEAR below, so the caller's check fails as well instead of reading an empty
  // optional.
  auto t = Time::parseRFC3339(text.as_string());
  EXPECT_TRUE(t) << text;
  return t ? std::chrono::duration<double>(t->since(Time::now())).count() : -1;
}

// Compares the whole list, so a mapping or site that carries a second tag beside "ephemeral" does
// not match.
bool ephemeral(const std::vector<std::string>& tags) {
  return tags == std::vector<std::string>{"ephemeral"};
}

// An organization with an edge open to all that carries the domain example.com, a second edge
// without domains, and the dashboard address set.
struct Exposures {
  // The server is declared first, so it is built before the constructor body makes its calls and
  // is destroyed after the other members.
  TestServer ts;
  Headers admin;
  std::string org, edge, edgeToken, bare;

  // The order of the steps matters: the cookie is needed for the calls that follow, and the domain
  // can be tied to the edge only once the edge has its ID. Tests pass their own options where they
  // need a full address plan or shorter seconds.
  explicit Exposures(Options options = fastSweep()) : ts(std::move(options)) {
    admin = cookieOf(adminCookie(ts));
    // The organization is read from the stored state, not created here, so the tests work in the
    // first one the server holds.
    org = stateOf(ts).Orgs.at(0).ID;
    Reply e = ts.call("POST", "/api/edges",
                      R"({"name":"edge","tunnelAddr":"edge.example.com:51820"})", admin);
    edge = createdID(e);
    edgeToken = std::string(e.json().at("token").as_string());
    bare = createdID(ts.call("POST", "/api/edges",
                             R"({"name":"bare","tunnelAddr":"bare.example.com:51820"})", admin));
    // As an older release could store it: a tunnel address without a port.
    changeState(ts, [&](state& st) { findByID(st.Edges, bare)->TunnelAddr = "bare.example.com"; });
    // The domain goes to this edge alone. The second edge must stay without one, because the "no
    // domain on the edge" refusal depends on it.
    addDomain("example.com", edge);
    // This address is what a create answers under "lanterfell".
    changeSettings(ts, admin, [](Settings& s) { s.DashboardURL = "https://console.example.com"; });
  }

  std::string path(const std::string& rest = "") const {
    return "/api/orgs/" + org + "/expose" + rest;
  }
  // ASSERT_EQ needs a function that returns void. When it fails it leaves only this helper, and
  // the calling test runs on with the failure recorded.
  void addDomain(const std::string& name, const std::string& edgeID) {
    Reply r = ts.call("POST", "/api/orgs/" + org + "/domains",
                      boost::json::serialize(object{{"name", name}, {"edgeId", edgeID}}), admin);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // An exposure of a web service on the edge, with the given keys replaced.
  Reply create(const object& changes = {}) {
    // A request that is valid as it stands: it names no hostname, public port, name or time to
    // live, so the server fills those in.
    object b{{"proto", "http"}, {"edgeId", edge}, {"targetPort", 8080}};
    for (const auto& kv : changes) {
      // Assignment by key replaces a default or adds a new key. For example {"proto": "tcp",
      // "port": 5432} sends tcp and 5432 together with the default edge and target port 8080.
      b[kv.key()] = kv.value();
    }
    return ts.call("POST", path(), boost::json::serialize(b), admin);
  }
  // Counts over the whole stored state, with no filter by organization, so a leftover in another
  // organization would show too.
  size_t ephemeralMappings() {
    size_t n = 0;
    for (const model::Mapping& m : stateOf(ts).Mappings) {
      n += ephemeral(m.Tags) ? 1 : 0;
    }
    return n;
  }
  // Counted apart from the mappings, because a companion site could stay behind after its mapping
  // is gone or was refused.
  size_t ephemeralSites() {
    size_t n = 0;
    for (const model::Site& s : stateOf(ts).Sites) {
      n += ephemeral(s.Tags) ? 1 : 0;
    }
    return n;
  }
};

TEST(Expose, CreateAnswersTheAddressAndStoresMappingAndCompanionSite) {
  Exposures x;
  // Read after the fixture's own writes, so the later comparison shows the effect of the create
  // alone.
  const int64_t version = stateOf(x.ts).Version;
  Reply r = x.create({{"name", "My App!"}, {"targetPort", 3000}});
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value j = r.json();
  std::string id(j.at("id").as_string());
  std::string hostname(j.at("hostname").as_string());
  // regex_match must cover the whole text. "My App!" has to come out as "my-app", followed by a
  // hyphen, four hex digits and the edge's domain, as in my-app-1a2b.example.com.
  EXPECT_TRUE(std::regex_match(hostname, std::regex("my-app-[0-9a-f]{4}\\.example\\.com")))
      << hostname;
  EXPECT_EQ(j.at("proto").as_string(), "http");
  EXPECT_EQ(j.at("url").as_string(), "http://" + hostname);
  EXPECT_EQ(j.at("host").as_string(), hostname);
  // 80 is the default port of http, which is why the URL above carries none. A create with port
  // 8080 gets ":8080" in its URL.
  EXPECT_EQ(j.at("port").as_int64(), 80);
  EXPECT_EQ(j.at("lanterfell").as_string(), "https://console.example.com");
  EXPECT_FALSE(j.at("protected").as_bool());
  // No edge agent runs in this test, so nothing has reported the exposure as served.
  EXPECT_FALSE(j.at("live").as_bool());
  EXPECT_FALSE(j.as_object().contains("error"));
  // The request names no ttlSeconds, so this is the default of 300. The margin of 5 covers the
  // time spent between the create and this check.
  EXPECT_NEAR(secondsUntil(j.at("expiresAt")), 300, 5);
  std::string token(j.at("siteToken").as_string());
  EXPECT_TRUE(isHex(token, 48));

  // One copy of the state serves the checks on both the mapping and the site. The pointers from
  // findIn lead into it, so it has to outlive them.
  const state st = stateOf(x.ts);
  EXPECT_GT(st.Version, version);
  const model::Mapping* m = findIn(st.Mappings, id);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Name, "expose my-app");
  EXPECT_TRUE(ephemeral(m->Tags));
  EXPECT_TRUE(m->Enabled);
  EXPECT_EQ(m->HealthSeconds, -1);
  EXPECT_EQ(m->EdgeID, x.edge);
  ASSERT_EQ(m->Targets.size(), 1u);
  EXPECT_EQ(m->Targets[0].Host, "127.0.0.1");
  EXPECT_EQ(m->Targets[0].Port, 3000);
  // The site ID of the mapping's only target is the link to the companion site. The size check
  // above must come first, since it guards the index.
  const model::Site* site = findIn(st.Sites, m->Targets[0].SiteID);
  ASSERT_NE(site, nullptr);
  EXPECT_EQ(site->Name, "expose my-app");
  EXPECT_EQ(site->OrgID, x.org);
  // The token in the answer must be the one stored with the site, because the site agent signs in
  // with it.
  EXPECT_EQ(site->Token, token);
  EXPECT_TRUE(ephemeral(site->Tags));
  EXPECT_FALSE(site->Local);
  EXPECT_FALSE(site->TunnelIP.empty());
  // Comparing the whole vector also proves that the create wrote exactly one row. Its detail is
  // the mapping's name followed by the public port.
  EXPECT_EQ(auditRows(x.ts, "expose.create"),
            (std::vector<AuditRow>{
                {x.org, "admin@example.com", "expose.create", "expose my-app on 80"}}));
  Reply edgeDoc = agentDocument(x.ts, "/edge/config", x.edgeToken);
  EXPECT_NE(edgeDoc.body.find(id), std::string::npos) << "the edge carries it";
}

TEST(Expose, EachProtocolGetsItsDefaults) {
  Exposures x;
  // With two domains on the edge, a generated hostname still has to fall under example.com, while
  // the named one below uses example.net.
  x.addDomain("example.net", x.edge);
  // An empty name gives the prefix "expose", and 30 is the smallest time to live accepted; the
  // refusals below try 29.
  Reply https = x.create({{"proto", "https"}, {"name", ""}, {"ttlSeconds", 30}});
  ASSERT_EQ(https.status, 200) << https.body;
  std::string host(https.json().at("hostname").as_string());
  EXPECT_TRUE(std::regex_match(host, std::regex("expose-[0-9a-f]{4}\\.example\\.com"))) << host;
  EXPECT_EQ(https.json().at("url").as_string(), "https://" + host);
  EXPECT_EQ(https.json().at("port").as_int64(), 443);
  EXPECT_NEAR(secondsUntil(https.json().at("expiresAt")), 30, 5);

  // The hostname is stored in lower case. Port 8080 is not the default of http, so it has to
  // appear in the URL.
  Reply named = x.create({{"hostname", "Shop.Example.NET"}, {"port", 8080}});
  ASSERT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(named.json().at("hostname").as_string(), "shop.example.net");
  EXPECT_EQ(named.json().at("url").as_string(), "http://shop.example.net:8080");

  // No port is asked for, so the server picks one each time. Three in a row on the same edge must
  // all be accepted, each within 20000 to 29999 with both ends included.
  for (int i = 0; i < 3; ++i) {
    Reply tcp = x.create({{"proto", "tcp"}, {"edgeId", x.bare}});
    ASSERT_EQ(tcp.status, 200) << tcp.body;
    json::Value j = tcp.json();
    EXPECT_GE(j.at("port").as_int64(), 20000);
    EXPECT_LE(j.at("port").as_int64(), 29999);
    EXPECT_EQ(j.at("host").as_string(), "bare.example.com") << "a tunnel address without port";
    // For tcp these keys are absent altogether, not present with empty values.
    EXPECT_FALSE(j.as_object().contains("url"));
    EXPECT_FALSE(j.as_object().contains("hostname"));
  }
  // A port that is asked for is kept even though 5432 lies outside the range the server picks
  // from. The host is the edge's tunnel address "edge.example.com:51820" with the port cut off.
  Reply fixed = x.create({{"proto", "tcp"}, {"port", 5432}});
  ASSERT_EQ(fixed.status, 200) << fixed.body;
  EXPECT_EQ(fixed.json().at("host").as_string(), "edge.example.com");
  EXPECT_EQ(fixed.json().at("port").as_int64(), 5432);

  Reply locked = x.create({{"hostname", "secret.example.com"},
                           {"auth", object{{"password", "open sesame"}, {"sso", true}}}});
  ASSERT_EQ(locked.status, 200) << locked.body;
  EXPECT_TRUE(locked.json().at("protected").as_bool());
  std::string id(locked.json().at("id").as_string());
  const state st = stateOf(x.ts);
  // The mapping itself holds only flags for the kinds of login. The PIN was not asked for, so its
  // flag must stay off.
  const model::Mapping* m = findIn(st.Mappings, id);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->Auth.Password);
  EXPECT_TRUE(m->Auth.SSO);
  EXPECT_FALSE(m->Auth.Pin);
  // The secret is kept apart from the mapping, under the mapping's ID. The password is stored as a
  // bcrypt hash, which the "$2b$" prefix shows.
  ASSERT_TRUE(st.Secrets.contains(id));
  EXPECT_TRUE(st.Secrets.at(id).PasswordHash.starts_with("$2b$"));
}

TEST(Expose, RefusalsAnswerTheirMessagesAndLeaveNothingBehind) {
  Exposures x;
  // The edge created next is limited to this second organization, so a request from the first one
  // must not get it.
  std::string otherOrg = createOrg(x.ts, x.admin, "Other");
  std::string closed =
      createdID(x.ts.call("POST", "/api/edges",
                          boost::json::serialize(object{{"name", "closed"},
                                                        {"tunnelAddr", "closed.example.com:51820"},
                                                        {"orgIds", array{otherOrg.c_str()}}}),
                          x.admin));
  // A mapping holding TCP port 5432 on the edge.
  Reply held = x.create({{"proto", "tcp"}, {"port", 5432}, {"name", "db"}});
  // Must succeed, since the "taken tcp port" case relies on it: the name "db" becomes the "expose
  // db" quoted in that message. The state is copied only afterwards, so this exposure counts as
  // already there.
  ASSERT_EQ(held.status, 200);
  const state before = stateOf(x.ts);

  // Each case is laid over the valid request in create(), so only the keys it lists can cause the
  // refusal.
  struct Case {
    const char* what;
    object changes;
    long status;
    std::string message;
  };
  const std::string ttl = "TtlSeconds must be between 30 and 86400";
  const std::string proto = "Proto must be http, https or tcp";
  // One message and status 409 serve three situations: an edge that does not exist, one closed to
  // the organization, and an empty ID that asks for an online edge while no agent runs.
  const std::string noEdge = "No edge is online for this organization";
  // Numeric cases sit just outside their limits, such as 29 and 86401 for the time to live or
  // 65536 for the target port. One case breaks two rules at once to pin down which is checked
  // first. Bodies are compared as raw JSON text, so the message that quotes a name carries its
  // backslashes here.
  const std::vector<Case> cases = {
      {"ttl too short", {{"ttlSeconds", 29}}, 400, ttl},
      {"ttl too long", {{"ttlSeconds", 86401}}, 400, ttl},
      {"negative ttl", {{"ttlSeconds", -1}}, 400, ttl},
      {"udp", {{"proto", "udp"}}, 400, proto},
      {"upper-case protocol", {{"proto", "HTTP"}}, 400, proto},
      {"no protocol", {{"proto", ""}}, 400, proto},
      {"ttl is checked before protocol", {{"proto", "udp"}, {"ttlSeconds", 5}}, 400, ttl},
      {"login on tcp",
       {{"proto", "tcp"}, {"auth", object{{"sso", true}}}},
       400,
       "Login protection works for http and https only"},
      {"short password",
       {{"auth", object{{"password", "abc"}}}},
       400,
       "A resource password needs at least 6 characters"},
      {"PIN with letters", {{"auth", object{{"pin", "12ab"}}}}, 400, "A PIN is digits only"},
      {"short PIN", {{"auth", object{{"pin", "12"}}}}, 400, "A PIN is 4 to 12 digits."},
      {"unknown edge", {{"edgeId", "0000000000ff"}}, 409, noEdge},
      {"edge closed to the organization", {{"edgeId", closed}}, 409, noEdge},
      {"no edge online", {{"edgeId", ""}}, 409, noEdge},
      {"bad hostname",
       {{"hostname", "bad_host.example.com"}},
       400,
       "Hostname looks invalid (use something like app.example.com or *.example.com)"},
      {"hostname outside the domains",
       {{"hostname", "app.example.org"}},
       400,
       "App.example.org isn't under one of your domains; add the domain on the Domains tab first"},
      {"no domain on the edge",
       {{"edgeId", x.bare}},
       400,
       "No domain is set up for this edge; add one on the Domains tab, or give a hostname"},
      {"public port too big",
       {{"port", 70000}},
       400,
       "The public port must be between 1 and 65535."},
      {"negative tcp port",
       {{"proto", "tcp"}, {"port", -1}},
       400,
       "The public port must be between 1 and 65535."},
      {"taken tcp port",
       {{"proto", "tcp"}, {"port", 5432}},
       400,
       R"(TCP port 5432 on 0.0.0.0 is already used by \"expose db\". Choose another port or )"
       "address."},
      {"no target port", {{"targetPort", 0}}, 400, "Target ports must be between 1 and 65535."},
      {"target port too big",
       {{"targetPort", 65536}},
       400,
       "Target ports must be between 1 and 65535."},
      {"blank target host",
       {{"targetHost", "  "}},
       400,
       "Every target needs a host (e.g. 127.0.0.1 or 192.168.1.20)"},
      {"port of the wrong type", {{"port", "eighty"}}, 400, "Invalid request body"},
  };
  // EXPECT rather than ASSERT, so one wrong answer does not hide the cases after it; the label
  // says which one failed.
  for (const Case& c : cases) {
    Reply r = x.create(c.changes);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, errorBody(c.message)) << c.what;
  }
  // Compared once after the whole table: the version shows whether a change was announced, and the
  // sizes show whether a refused request left a mapping, site or secret.
  const state after = stateOf(x.ts);
  EXPECT_EQ(after.Version, before.Version);
  EXPECT_EQ(after.Mappings.size(), before.Mappings.size());
  EXPECT_EQ(after.Sites.size(), before.Sites.size());
  EXPECT_EQ(after.Secrets.size(), before.Secrets.size());
  // The single row belongs to the exposure that holds port 5432, so no refusal was logged as a
  // create.
  EXPECT_EQ(auditRows(x.ts, "expose.create").size(), 1u);
}

TEST(Expose, AnOrganizationHoldsTwentyExposuresAtOnce) {
  Exposures x;
  // The exposures use tcp and live for the default 300 s, so the fast sweep takes none away while
  // the loop is still counting up to the limit.
  for (int i = 0; i < 20; ++i) {
    Reply r = x.create({{"proto", "tcp"}});
    ASSERT_EQ(r.status, 200) << i << ": " << r.body;
  }
  Reply r = x.create({{"proto", "tcp"}});
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, errorBody("Too many active exposures; stop one first"));
  // Twenty of each after the refusal: the request over the limit left no companion site behind
  // either.
  EXPECT_EQ(x.ephemeralMappings(), 20u);
  EXPECT_EQ(x.ephemeralSites(), 20u);
}

TEST(Expose, FullTunnelAddressPlanAnswers507) {
  Options o = fastSweep();
  o.TunnelIPSteps = 2;  // the two edges take both addresses
  // The two steps are just enough for the fixture, whose two edges must both be created. The
  // companion site needs a tunnel address of its own, and that is the one which no longer fits.
  Exposures x(o);
  const int64_t version = stateOf(x.ts).Version;
  Reply r = x.create();
  EXPECT_EQ(r.status, 507);
  EXPECT_EQ(r.body, errorBody("Tunnel address space is full"));
  // The sites are checked as well as the mappings, since a create stores both and a failure must
  // not leave half of the pair.
  EXPECT_EQ(x.ephemeralSites(), 0u);
  EXPECT_EQ(x.ephemeralMappings(), 0u);
  EXPECT_EQ(stateOf(x.ts).Version, version);
}

TEST(Expose, RenewGetListAndWithdraw) {
  Exposures x;
  std::string first = createdID(x.create({{"name", "first"}}));
  std::string second = createdID(x.create({{"name", "second"}, {"proto", "tcp"}}));
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  std::string otherOrg = createOrg(x.ts, x.admin, "Other");
  // Tagged by hand, so without an expiry: the next sweep removes it, and not its site.
  std::string office = createSite(x.ts, x.admin, x.org, "office");
  std::string byHand = createdID(x.ts.call(
      "POST", "/api/orgs/" + x.org + "/mappings",
      boost::json::serialize(object{
          {"name", "by hand"},
          {"proto", "tcp"},
          {"edgeId", x.edge},
          {"port", 1},
          {"targets",
           boost::json::array{object{{"siteId", office}, {"host", "127.0.0.1"}, {"port", 22}}}},
          {"tags", boost::json::array{"ephemeral"}}}),
      x.admin));
  ASSERT_FALSE(byHand.empty());

  Reply list = x.ts.call("GET", x.path(), "", x.admin);
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> ids;
  // The parsed value is given a name because as_array() returns a reference into it; looping
  // straight over list.json().as_array() could leave that reference dangling.
  const json::Value listed = list.json();
  for (const auto& v : listed.as_array()) {
    ids.emplace_back(v.at("id").as_string());
    // The token comes with the answer to the create; the list must not repeat it.
    EXPECT_FALSE(v.as_object().contains("siteToken"));
  }
  // The comparison fixes the order as well, oldest first, and shows that the mapping tagged by
  // hand is not listed.
  EXPECT_EQ(ids, (std::vector<std::string>{first, second}));
  Reply none = x.ts.call("GET", "/api/orgs/" + otherOrg + "/expose", "", x.admin);
  EXPECT_EQ(none.body, "[]\n");
  EXPECT_EQ(findIn(stateOf(x.ts).Mappings, byHand), nullptr);
  EXPECT_NE(findIn(stateOf(x.ts).Sites, office), nullptr);

  Reply got = x.ts.call("GET", x.path("/" + first), "", x.admin);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.json().at("id").as_string(), first);
  EXPECT_FALSE(got.json().as_object().contains("lanterfell"));

  // Read only once the mapping tagged by hand is gone, because its removal could change the
  // version and spoil the comparison after the renewals.
  const int64_t version = stateOf(x.ts).Version;
  // A renewal counts from now and does not add to the time left: with almost 300 s remaining,
  // asking for 60 gives 60, and the next one gives 300 rather than 360.
  Reply shorter =
      x.ts.call("POST", x.path("/" + first + "/renew"), R"({"ttlSeconds":60})", x.admin);
  ASSERT_EQ(shorter.status, 200) << shorter.body;
  EXPECT_NEAR(secondsUntil(shorter.json().at("expiresAt")), 60, 5);
  Reply longer = x.ts.call("POST", x.path("/" + first + "/renew"), "", x.admin);
  EXPECT_NEAR(secondsUntil(longer.json().at("expiresAt")), 300, 5) << "no body: the default";
  Reply bad = x.ts.call("POST", x.path("/" + first + "/renew"), R"({"ttlSeconds":86401})", x.admin);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, errorBody("TtlSeconds must be between 30 and 86400"));
  EXPECT_EQ(stateOf(x.ts).Version, version) << "renewing announces nothing";

  const std::string gone = errorBody("No such exposure (it may have expired)");
  // The third path names an exposure that exists, but under the other organization. It must get
  // the same answer as an unknown ID, although the caller is an administrator.
  for (const std::string& p : {x.path("/0000000000ff"), x.path("/0000000000ee"),
                               "/api/orgs/" + otherOrg + "/expose/" + first}) {
    EXPECT_EQ(x.ts.call("GET", p, "", x.admin).body, gone) << p;
    EXPECT_EQ(x.ts.call("POST", p + "/renew", "", x.admin).body, gone) << p;
  }

  // Copied out before the withdrawal, because the mapping is what leads to the companion site and
  // it will be gone afterwards.
  std::string site = findIn(stateOf(x.ts).Mappings, first)->Targets[0].SiteID;
  Reply withdrawn = x.ts.call("DELETE", x.path("/" + first), "", x.admin);
  EXPECT_EQ(withdrawn.body, kOKBody);
  EXPECT_EQ(findIn(stateOf(x.ts).Mappings, first), nullptr);
  EXPECT_EQ(findIn(stateOf(x.ts).Sites, site), nullptr) << "its companion site goes too";
  EXPECT_GT(stateOf(x.ts).Version, version);
  // Withdrawing an ID that does not exist answers success too, and the audit check below shows
  // that it writes no row.
  EXPECT_EQ(x.ts.call("DELETE", x.path("/0000000000ff"), "", x.admin).body, kOKBody);
  EXPECT_EQ(x.ts.call("GET", x.path("/" + first), "", x.admin).body, gone);
  EXPECT_EQ(auditRows(x.ts, "expose.delete"),
            (std::vector<AuditRow>{{x.org, "admin@example.com", "expose.delete", "expose first"}}));
}

TEST(Expose, NoExposureSurvivesARestart) {
  Exposures x;
  ASSERT_EQ(x.create().status, 200);
  // Makes sure there is something to remove; otherwise the wait after the restart would pass at
  // once and prove nothing.
  ASSERT_EQ(x.ephemeralMappings(), 1u);
  x.ts.restart();
  // The exposure had 300 s to live, so it cannot have run out within these 5 s. The restart is
  // what ends it.
  EXPECT_TRUE(waitUntil([&] { return x.ephemeralMappings() == 0 && x.ephemeralSites() == 0; }, 5s));
}

// The whole road: the site agent started with the answer's token becomes the edge's peer, the
// edge serves the exposure through it, and once the expiry passes the sweep removes the
// mapping with its secret, share links and companion site, and the edge stops serving.
TEST(Expose, LifecycleWithTheStandInAgents) {
  Options shortSeconds = fastSweep();
  // Each second of an exposure's life lasts 100 ms here: the default 300 becomes 30 s, enough to
  // set up the agents, and the shortest allowed 30 becomes 3 s.
  shortSeconds.ExposeSecond = 100ms;
  Exposures x(shortSeconds);
  // Declared before the agents, so it is destroyed after them and stays reachable for as long as
  // they run.
  EchoService service("exposed");
  standins::AgentOptions agent;
  // Settings shared by both agents; each takes a copy and puts its own token in it.
  agent.server = x.ts.url("");
  agent.reportEvery = 200ms;
  standins::EdgeAgentOptions edgeOptions;
  edgeOptions.agent = agent;
  edgeOptions.agent.token = x.edgeToken;
  edgeOptions.reachPeers = true;
  standins::EdgeAgent edge(edgeOptions);
  edge.start();
  // The edge has to report before the exposure is created, because an empty edgeId picks an online
  // edge and would otherwise be answered with 409.
  ASSERT_TRUE(edge.loop().waitReported(stateOf(x.ts).Version, 5s)) << edge.loop().lastError();

  // No edge named: the online one is chosen.
  Reply created = x.create({{"edgeId", ""},
                            {"hostname", "demo.example.com"},
                            {"targetPort", service.port()},
                            {"auth", object{{"pin", "2468"}}}});
  ASSERT_EQ(created.status, 200) << created.body;
  std::string id(created.json().at("id").as_string());
  // Kept for the checks after expiry, when the mapping can no longer be asked for its site.
  std::string siteID = findIn(stateOf(x.ts).Mappings, id)->Targets.at(0).SiteID;
  // A share link and the PIN give the expiry something to clean up beyond the mapping and its
  // site.
  Reply shared = x.ts.call("POST", "/api/orgs/" + x.org + "/mappings/" + id + "/shares",
                           R"({"name":"visitor"})", x.admin);
  ASSERT_EQ(shared.status, 200) << shared.body;

  standins::SiteAgentOptions siteOptions;
  siteOptions.agent = agent;
  siteOptions.agent.token = std::string(created.json().at("siteToken").as_string());
  standins::SiteAgent site(siteOptions);
  site.start();

  // Asks the edge for the exposure by mapping ID on the local port it listens on. Until the edge
  // lists one, an empty Reply comes back and the wait goes on. The contains check comes first
  // because operator[] would insert a port of zero.
  auto served = [&] {
    auto ports = edge.ports();
    if (!ports.contains(id)) {
      return Reply{};
    }
    return request("GET", "http://127.0.0.1:" + std::to_string(ports[id]) + "/");
  };
  // Protected by a PIN: the edge sends visitors to the sign-in page first.
  ASSERT_TRUE(waitUntil([&] { return served().status == 302; }, 5s)) << edge.loop().lastError();
  EXPECT_TRUE(waitUntil(
      [&] {
        Reply r = x.ts.call("GET", x.path("/" + id), "", x.admin);
        // The status is tested first, since an error body has no "live" key and at() would throw.
        return r.status == 200 && r.json().at("live").as_bool();
      },
      5s))
      << "the edge reports it live";
  // Saved now because the edge drops the entry after expiry, and the last request must still try
  // this port.
  uint16_t port = edge.ports().at(id);
  {
    // Confirms that the secret and the share exist while the exposure lives, so that finding them
    // gone later means something. The braces keep this copy apart from the one taken after expiry.
    const state st = stateOf(x.ts);
    ASSERT_TRUE(st.Secrets.contains(id));
    ASSERT_EQ(st.Shares.size(), 1u);
  }

  // The shortest time to live, which this server's short seconds make 3 s.
  ASSERT_EQ(x.ts.call("POST", x.path("/" + id + "/renew"), R"({"ttlSeconds":30})", x.admin).status,
            200);
  // Expiry comes after about 3 s and the sweep runs every 20 ms, so the limit of 10 s leaves room
  // for a slow machine.
  ASSERT_TRUE(waitUntil([&] { return findIn(stateOf(x.ts).Mappings, id) == nullptr; }, 10s));
  // One copy, taken as soon as the mapping is gone and checked without further waiting: site,
  // secret and shares have to disappear no later than the mapping does.
  const state st = stateOf(x.ts);
  EXPECT_EQ(findIn(st.Sites, siteID), nullptr);
  EXPECT_FALSE(st.Secrets.contains(id));
  EXPECT_TRUE(st.Shares.empty());
  EXPECT_FALSE(exposureTimed(x.ts, id));
  // The edge learns of the removal through its own configuration, a little after the server's
  // state has changed, so this needs a wait of its own.
  EXPECT_TRUE(waitUntil([&] { return edge.ports().empty(); }, 5s));
  // Status 0 stands for no HTTP answer at all: the old port is closed, rather than answering with
  // an error page.
  EXPECT_EQ(request("GET", "http://127.0.0.1:" + std::to_string(port) + "/").status, 0);
  EXPECT_EQ(x.ts.call("GET", "/site/config", "", bearerOf(siteOptions.agent.token)).status, 401)
      << "the companion site is gone";
  EXPECT_EQ(x.ts.call("GET", x.path("/" + id), "", x.admin).status, 404);
}

}  // namespace
}  // namespace lf::test
