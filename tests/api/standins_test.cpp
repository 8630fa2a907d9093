// The stand-in agents on their own: what the edge stand-in serves for a document it is given
// (forwarding to loopback targets, the sign-in redirect, the hand-off callback and its visitor
// session) and what both report. Their exchange with the real server is in agents_e2e_test.cpp.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/echo_service.hpp"
#include "api/harness.hpp"
#include "lib/authtoken/authtoken.hpp"
#include "standins/edge_agent.hpp"
#include "standins/site_agent.hpp"

namespace lf::test {
namespace {

const std::string kKey(64, 'a');
const std::string kOtherKey(64, 'b');
const std::string kSignIn = "http://signin.example:8080";

// A mapping the edge can serve as it stands: plain http, enabled, with a loopback target at
// "local1", which docWith() lists as local. Tests for refusals and sign-in start from it and
// change what they need.
model::Mapping webMapping(const std::string& id, uint16_t targetPort) {
  model::Mapping m;
  m.ID = id;
  m.Proto = "http";
  m.EdgeID = "e1";
  m.Port = 80;
  m.Hostname = "app.example.com";
  m.Enabled = true;
  m.Targets = {{"local1", "127.0.0.1", targetPort}};
  return m;
}

// Version stays 7 in every document built here, so tests that apply twice also rely on the edge
// taking changed mappings under an unchanged version.
model::EdgeConfig docWith(std::vector<model::Mapping> mappings) {
  model::EdgeConfig doc;
  doc.Version = 7;
  doc.EdgeID = "e1";
  doc.AuthKey = kKey;
  doc.Dashboard = kSignIn;
  doc.Local = {"local1"};
  doc.Mappings = std::move(mappings);
  return doc;
}

// The tests call apply() themselves, so nothing has to answer at this address. It still matters as
// the fallback base of the sign-in redirect when a document has no Dashboard.
standins::EdgeAgentOptions unstarted() {
  standins::EdgeAgentOptions o;
  o.agent.server = "http://127.0.0.1:9";
  return o;
}

struct EdgeStandIn : ::testing::Test {
  standins::EdgeAgent edge{unstarted()};
  EchoService target{"target"};

  // The port is looked up on each call, and at() throws for a mapping that is not served. Take the
  // URL before an apply() that drops the mapping.
  std::string at(const std::string& id, const std::string& uri) {
    return "http://127.0.0.1:" + std::to_string(edge.ports().at(id)) + uri;
  }
  Reply get(const std::string& id, const std::string& uri, Headers headers = {}) {
    // Appended after the caller's headers, so a Host given by the test comes first; the sign-in
    // test depends on its own "app.example.com:8080" being the one used.
    headers.emplace_back("Host", "app.example.com");
    return request("GET", at(id, uri), "", headers);
  }
  // A body that does not decode is a non-fatal failure: the test goes on with whatever e holds,
  // and the message shows the status and body that came instead.
  Echoed echoed(const Reply& r) {
    Echoed e;
    EXPECT_TRUE(json::decode(r.body, e)) << r.status << " " << r.body;
    return e;
  }
  model::Mapping protectedMapping(int64_t epoch = 0) {
    model::Mapping m = webMapping("m1", target.port());
    m.Auth.Password = true;
    m.AuthEpoch = epoch;
    return m;
  }
  // Hands a visitor over with the token and return path; the reply of the callback.
  Reply callback(const std::string& token, const std::string& r) {
    // Both values go into the query as they are, so r must already be percent-encoded by the
    // caller.
    return get("m1", "/.lanterfell/callback?t=" + token + "&r=" + r);
  }
};

TEST_F(EdgeStandIn, ForwardsToTheLocalTargetAndStopsWhenTheMappingIsLeftOut) {
  edge.apply(docWith({webMapping("m1", target.port())}));
  ASSERT_EQ(edge.ports().size(), 1u);

  // The target sees the path decoded, with %20 as a space, but the query untouched: %2F stays %2F.
  Reply r = get("m1", "/some/path%20x?a=1&b=%2F", {{"Cookie", "lf_visit_m1=abc; theme=dark"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Echoed e = echoed(r);
  EXPECT_EQ(e.Name, "target");
  EXPECT_EQ(e.Path, "/some/path x");
  EXPECT_EQ(e.Query, "a=1&b=%2F");
  EXPECT_EQ(e.Host, "app.example.com");
  EXPECT_EQ(e.Cookie, "theme=dark");  // the edge's own session cookie stays with the edge
  EXPECT_EQ(e.ForwardedFor, "127.0.0.1");
  Reply posted = request("POST", at("m1", "/form"), "field=1");
  EXPECT_EQ(echoed(posted).Body, "field=1");

  // Kept in a variable because reading a report empties the traffic counters; a second call has no
  // Stats left.
  model::EdgeReport report = edge.report();
  EXPECT_EQ(report.PublicKey, edge.publicKey());
  ASSERT_TRUE(report.Status.contains("m1"));
  EXPECT_EQ(report.Status["m1"].Error, "");
  ASSERT_TRUE(report.Stats.contains("m1"));
  // The GET and the POST make two. Only the POST has a body, and "field=1" is 7 bytes, so BytesIn
  // leaves out request lines and headers.
  EXPECT_EQ(report.Stats["m1"].Conns, 2);
  EXPECT_EQ(report.Stats["m1"].BytesIn, 7);
  EXPECT_TRUE(edge.report().Stats.empty()) << "traffic is counted once";

  std::string old = at("m1", "/");
  edge.apply(docWith({}));
  EXPECT_TRUE(edge.ports().empty());
  EXPECT_EQ(request("GET", old).status, 0) << "nothing listens after the mapping went";
  EXPECT_TRUE(edge.report().Status.empty());
}

TEST_F(EdgeStandIn, KeepsItsPortWhenAServedMappingChanges) {
  EchoService second{"second"};
  edge.apply(docWith({webMapping("m1", target.port())}));
  uint16_t port = edge.ports().at("m1");
  edge.apply(docWith({webMapping("m1", second.port())}));
  EXPECT_EQ(edge.ports().at("m1"), port);
  EXPECT_EQ(echoed(get("m1", "/")).Name, "second");
}

TEST_F(EdgeStandIn, ReportsWhyItCannotServeAMapping) {
  const std::pair<std::function<void(model::Mapping&)>, std::string> cases[] = {
      {[](model::Mapping& m) { m.Proto = "https"; }, "only plain http"},
      {[](model::Mapping& m) { m.Proto = "tcp"; }, "only plain http"},
      {[](model::Mapping& m) {
         // A redirect needs no target, so the list is emptied as well; the edge must still name
         // the kind of mapping as the reason, not the missing target.
         m.RedirectTo = "https://example.com/";
         m.Targets.clear();
       },
       "only plain http"},
      {[](model::Mapping& m) { m.Targets[0].SiteID = "remote1"; }, "no target is on this edge"},
      {[](model::Mapping& m) { m.Targets[0].Host = "10.0.0.5"; }, "only to loopback"},
      {[](model::Mapping& m) { m.Enabled = false; }, "disabled"},
  };
  for (const auto& [change, why] : cases) {
    model::Mapping m = webMapping("m1", target.port());
    change(m);
    // The cases share one edge and the id "m1", so each apply() must also replace the error left
    // by the case before.
    edge.apply(docWith({m}));
    EXPECT_TRUE(edge.ports().empty()) << why;
    auto status = edge.report().Status;
    ASSERT_TRUE(status.contains("m1")) << why;
    EXPECT_NE(status["m1"].Error.find(why), std::string::npos) << status["m1"].Error;
  }
}

TEST_F(EdgeStandIn, SendsVisitorsWithoutASessionToTheSignInPage) {
  edge.apply(docWith({protectedMapping()}));
  // The port in Host has to survive into the return address, or the visitor would come back to
  // port 80.
  Reply r = get("m1", "/docs?page=2", {{"Host", "app.example.com:8080"}});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location"),
            kSignIn + "/auth/r/m1?return=http%3A%2F%2Fapp.example.com%3A8080%2Fdocs%3Fpage%3D2");

  // The share token is passed on twice: inside the encoded return address and as a parameter of
  // its own for the sign-in page.
  Reply shared = get("m1", "/?lf_share=tok1");
  EXPECT_EQ(shared.header("Location"),
            kSignIn + "/auth/r/m1?return=http%3A%2F%2Fapp.example.com%2F%3Flf_share%3Dtok1" +
                "&share=tok1");

  // Without a dashboard address the sign-in page is on the server the edge polls.
  model::EdgeConfig noDashboard = docWith({protectedMapping()});
  noDashboard.Dashboard.clear();
  edge.apply(noDashboard);
  EXPECT_TRUE(get("m1", "/").header("Location").starts_with("http://127.0.0.1:9/auth/r/m1?"));
}

TEST_F(EdgeStandIn, CallbackSignsTheVisitorInUntilTheEpochMoves) {
  edge.apply(docWith({protectedMapping()}));
  // Issued for epoch 0, the default epoch of protectedMapping().
  std::string token = authtoken::Issue(kKey, "m1", "password", 0, Time::now());
  Reply r = callback(token, "%2Fdocs%3Fpage%3D2");
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(r.header("Location"), "/docs?page=2");
  std::string setCookie = r.header("Set-Cookie");
  ASSERT_TRUE(setCookie.starts_with("lf_visit_m1=")) << setCookie;
  // Cuts off the cookie attributes, leaving the name=value pair a browser would send back.
  std::string pair = setCookie.substr(0, setCookie.find(';'));
  std::string session = pair.substr(pair.find('=') + 1);

  Reply in = get("m1", "/docs", {{"Cookie", pair}});
  ASSERT_EQ(in.status, 200);
  EXPECT_EQ(echoed(in).Path, "/docs");
  // Neither credential stands in for the other.
  EXPECT_EQ(callback(session, "%2F").status, 403);
  EXPECT_EQ(get("m1", "/", {{"Cookie", "lf_visit_m1=" + token}}).status, 302);

  // The same mapping at epoch 1; the cookie was earned at epoch 0 and must stop working although
  // it has not been altered.
  edge.apply(docWith({protectedMapping(1)}));
  Reply after = get("m1", "/docs", {{"Cookie", pair}});
  EXPECT_EQ(after.status, 302) << "a sign-out raises the epoch and ends the session";
  EXPECT_TRUE(after.header("Location").starts_with(kSignIn + "/auth/r/m1?"));
}

TEST_F(EdgeStandIn, CallbackRefusesTokensThatDoNotFit) {
  edge.apply(docWith({protectedMapping(1)}));
  Time now = Time::now();
  // Each signed token is wrong in one respect and otherwise fits, which is why the mapping is at
  // epoch 1 and the other tokens carry 1. Sign() is used where the expiry or the kind has to be
  // set by hand.
  const std::pair<std::string, std::string> cases[] = {
      {authtoken::Issue(kOtherKey, "m1", "password", 1, now), "another edge's key"},
      {authtoken::Sign(kKey, "m1", "password", "cb", now.unixSeconds() - 1, 1), "expired"},
      {authtoken::Issue(kKey, "m2", "password", 1, now), "another mapping"},
      {authtoken::Issue(kKey, "m1", "password", 0, now), "old epoch"},
      {authtoken::Sign(kKey, "m1", "password", "xx", now.unixSeconds() + 60, 1), "other kind"},
      {"not-a-token", "garbage"},
      {"", "missing"},
  };
  for (const auto& [token, why] : cases) {
    Reply r = callback(token, "%2F");
    EXPECT_EQ(r.status, 403) << why;
    EXPECT_EQ(r.header("Set-Cookie"), "") << why;
  }
}

TEST_F(EdgeStandIn, CallbackSendsOnlyToPathsOnTheSameHost) {
  edge.apply(docWith({protectedMapping()}));
  // Decoded, the refused values are "//evil.example/x", "/\evil.example", an absolute URL, a path
  // without a leading slash, one with CR LF in it, and nothing. Browsers can read the first two as
  // another host, and a raw line break would start a new response header. All fall back to "/"
  // while the sign-in itself still succeeds.
  const std::pair<std::string, std::string> cases[] = {
      {"%2F%2Fevil.example%2Fx", "/"},          {"%2F%5Cevil.example", "/"},
      {"https%3A%2F%2Fevil.example%2F", "/"},   {"evil", "/"},
      {"%2Fa%0D%0ASet-Cookie%3A%20x%3Dy", "/"}, {"", "/"},
      {"%2Fok%2Fpath%3Fx%3D1", "/ok/path?x=1"},
  };
  for (const auto& [r, location] : cases) {
    Reply reply = callback(authtoken::Issue(kKey, "m1", "pin", 0, Time::now()), r);
    EXPECT_EQ(reply.status, 302) << r;
    EXPECT_EQ(reply.header("Location"), location) << r;
  }
}

TEST(SiteStandIn, ReportsItsKeyTheEdgesWithKeysAndItsRelaysAsNotRunning) {
  standins::SiteAgentOptions o;
  o.agent.server = "http://127.0.0.1:9";
  o.discovered = {{"192.168.1.5", 22, "tcp", "ssh", "", "scan"}};
  standins::SiteAgent site(o);
  model::SiteConfig doc;
  // Only e1 has a key, so only e1 may be reported as connected.
  doc.Edges = {{"e1", "edge one", "e1.example.com:51820", "key1=", "100.89.0.1"},
               {"e2", "edge two", "e2.example.com:51820", "", "100.89.0.2"}};
  doc.MailEgress = {{"r1", "e1", "127.0.0.1:2525", "", ""}};
  site.apply(doc);

  model::SiteReport r = site.report();
  EXPECT_EQ(r.PublicKey, site.publicKey());
  EXPECT_EQ(r.PublicKey.size(), 44u);
  EXPECT_EQ(r.Connected, std::vector<std::string>{"e1"});
  ASSERT_EQ(r.MailEgress.size(), 1u);
  // If "r1" were missing, [] would yield an empty text, so this also checks that the entry is
  // under the right id.
  EXPECT_NE(r.MailEgress["r1"], "");
  ASSERT_EQ(r.Discovered.size(), 1u);
  EXPECT_EQ(r.Discovered[0].Host, "192.168.1.5");
}

}  // namespace
}  // namespace lf::test
