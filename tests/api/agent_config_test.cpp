// The agents' configuration long-poll against the real server: every field of both documents
// for a small network, empty lists, tokens refused across kinds, the "v" rules, the wake-up on
// a change and the 204 after the wait (each a sign of life), deletion during a wait, and many
// waiters woken by one change.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "api/fixtures.hpp"
#include "base/crypto.hpp"

namespace lf::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Options pollOptions(std::chrono::milliseconds wait) {
  Options o = TestServer::testOptions();
  o.PollWait = wait;
  return o;
}

Reply getConfig(TestServer& ts, const std::string& kind, const std::string& token,
                const std::string& query = "") {
  return ts.call("GET", "/" + kind + "/config" + query, "", bearerOf(token));
}

int64_t versionOf(TestServer& ts) { return stateOf(ts).Version; }

// The agent's LastSeen once the seen writer (every second) has taken one later than `after` to
// disk; `after` itself when none came within five seconds.
Time seenAfter(TestServer& ts, const std::string& kind, const std::string& id, Time after) {
  Time seen = after;
  waitUntil(
      [&] {
        state st = stateOf(ts);
        seen = kind == "edge" ? findIn(st.Edges, id)->LastSeen : findIn(st.Sites, id)->LastSeen;
        return seen.after(after);
      },
      5s);
  return seen;
}

std::string edgeBody(const std::string& name, const std::vector<std::string>& orgIDs) {
  boost::json::array orgs(orgIDs.begin(), orgIDs.end());
  return boost::json::serialize(boost::json::object{
      {"name", name}, {"tunnelAddr", name + ".example.com:51820"}, {"orgIds", orgs}});
}

std::string addEdge(TestServer& ts, const Headers& admin, const std::string& name,
                    const std::vector<std::string>& orgIDs = {}) {
  return createdID(ts.call("POST", "/api/edges", edgeBody(name, orgIDs), admin));
}

std::string localSiteOf(const state& st, const std::string& edgeID) {
  for (const model::Site& s : st.Sites) {
    if (s.Local && s.EdgeID == edgeID) {
      return s.ID;
    }
  }
  return "";
}

// The keys of a JSON object in the order they were written.
std::vector<std::string> keysOf(const json::Value& v) {
  std::vector<std::string> keys;
  for (const auto& kv : v.as_object()) {
    keys.emplace_back(kv.key());
  }
  return keys;
}

void expectDocument(const Reply& r, const std::string& want, const std::string& who) {
  EXPECT_EQ(r.status, 200) << who << ": " << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json") << who;
  EXPECT_EQ(r.body, want + "\n") << who;
}

model::EdgeRef refOf(const model::Edge& e) {
  return {e.ID, e.Name, e.TunnelAddr, e.PublicKey, e.TunnelIP};
}

// A small network: organizations A and B; edge E1 open to A, E2 open to all, E3 open to B and
// A (listed in that order); five sites, of which one lacks a key; mappings
// enabled and not; relays enabled and not; DKIM keys of both organizations.
struct Network {
  TwoOrgs o;
  TestServer& ts = o.ts;
  std::string e1 = addEdge(ts, o.admin, "e1", {o.org});
  std::string e2 = addEdge(ts, o.admin, "e2");
  std::string e3 = addEdge(ts, o.admin, "e3", {o.other, o.org});
  std::string a1 = createSite(ts, o.admin, o.org, "a1");
  std::string b1 = createSite(ts, o.admin, o.other, "b1");
  std::string a2 = createSite(ts, o.admin, o.org, "a2");  // no public key
  std::string a3 = createSite(ts, o.admin, o.org, "a3");
  std::string a4 = createSite(ts, o.admin, o.org, "a4");

  Network() {
    changeSettings(ts, o.admin, [](Settings& s) {
      s.DashboardURL = "https://dash.example.com";
      s.AcmeEmail = "certs@example.com";
      s.AcmeStaging = true;
    });
    changeState(ts, [&](state& st) {
      findByID(st.Edges, e1)->UpdateID = "0123456789abcdef";
      findByID(st.Edges, e2)->PublicKey = "edge-two-public-key";
      for (const std::string& id : {a1, b1, a3, a4}) {
        findByID(st.Sites, id)->PublicKey = "key-of-" + id;
      }
      findByID(st.Sites, a1)->UpdateID = "fedcba9876543210";
      std::string local1 = localSiteOf(st, e1);
      st.Mappings.push_back(mapping("m1", o.org, e1, true, {{a1, "10.0.0.1", 80}, {a2, "h", 81}}));
      st.Mappings.push_back(mapping("m2", o.org, e2, false, {{a3, "10.0.0.3", 22}}));
      st.Mappings.push_back(mapping("m3", o.other, e2, true, {{b1, "10.0.1.1", 443}}));
      st.Mappings.push_back(mapping("m4", o.org, e1, true, {{local1, "127.0.0.1", 8080}}));
      st.MailEgress.push_back(relay("r1", o.org, a1, e2, true, "relay-user", "relay-password"));
      st.MailEgress.push_back(relay("r2", o.org, a1, e1, false, "", ""));
      st.MailEgress.push_back(relay("r3", o.other, b1, e3, true, "", ""));
      st.DKIM.push_back(dkim("k1", o.org, "a.example"));
      st.DKIM.push_back(dkim("k2", o.other, "b.example"));
      st.DKIM.push_back(dkim("k3", o.org, "mail.a.example"));
    });
  }

  std::string edgeToken(const std::string& id) { return findIn(stateOf(ts).Edges, id)->Token; }
  std::string siteToken(const std::string& id) { return findIn(stateOf(ts).Sites, id)->Token; }

  static model::Mapping mapping(const std::string& id, const std::string& org,
                                const std::string& edge, bool enabled,
                                std::vector<model::Target> targets) {
    model::Mapping m;
    m.ID = id;
    m.OrgID = org;
    m.Name = "service " + id;
    m.Proto = "https";
    m.EdgeID = edge;
    m.BindIP = "0.0.0.0";
    m.Port = 443;
    m.Hostname = id + ".a.example";
    m.Targets = std::move(targets);
    m.Enabled = enabled;
    m.Tags = {"web"};
    m.Auth.SSO = true;
    m.Auth.AllowedMails = {"*@a.example"};
    m.AuthEpoch = 3;
    m.Rules = {{"allow", "path", "/health"}};
    m.RedirectHTTP = true;
    m.HealthPath = "/health";
    m.HealthSeconds = 30;
    return m;
  }

  static model::MailEgress relay(const std::string& id, const std::string& org,
                                 const std::string& site, const std::string& edge, bool enabled,
                                 const std::string& user, const std::string& password) {
    return {id,
            org,
            "relay " + id,
            site,
            edge,
            "127.0.0.1:2525",
            "192.0.2.9",
            "mail.a.example",
            "smtp.example.com:587",
            true,
            60,
            user,
            password,
            enabled};
  }

  static model::DKIMKey dkim(const std::string& id, const std::string& org,
                             const std::string& domain) {
    return {id,
            org,
            domain,
            "sel-" + id,
            "-----BEGIN PRIVATE KEY-----\n" + id + "\n",
            "public-" + id,
            Time::now()};
  }
};

TEST(AgentConfig, EveryFieldOfTheEdgeAndSiteDocuments) {
  Network n;
  state st = stateOf(n.ts);
  auto edge = [&](const std::string& id) { return *findIn(st.Edges, id); };
  auto mappingOf = [&](const std::string& id) { return *findIn(st.Mappings, id); };
  auto peer = [&](const std::string& id) {
    const model::Site& s = *findIn(st.Sites, id);
    return model::WGPeer{s.ID, s.PublicKey, s.TunnelIP};
  };
  auto signer = [&](const std::string& id) {
    const model::DKIMKey& k = *findIn(st.DKIM, id);
    return model::DKIMSigner{k.ID, k.Domain, k.Selector, k.PrivateKey, k.PublicKey};
  };
  auto policy = [&](const std::string& id, std::vector<model::DKIMSigner> dkim) {
    const model::MailEgress& r = *findIn(st.MailEgress, id);
    return model::MailPolicy{r.ID,        r.SiteID,     r.SourceIP,      r.HeloName,
                             r.Smarthost, r.RequireTLS, r.RatePerMinute, std::move(dkim)};
  };
  auto mailSpec = [&](const std::string& id) {
    const model::MailEgress& r = *findIn(st.MailEgress, id);
    return model::MailSpec{r.ID, r.EdgeID, r.Listen, r.Username, r.Password};
  };
  auto edgeDoc = [&](const std::string& id) {
    const model::Edge e = edge(id);
    model::EdgeConfig d;
    d.Version = st.Version;
    d.EdgeID = e.ID;
    d.AuthKey = e.AuthKey;
    d.Dashboard = "https://dash.example.com";
    d.TunnelIP = e.TunnelIP;
    d.Local = {localSiteOf(st, id)};
    d.AcmeEmail = "certs@example.com";
    d.AcmeStages = true;
    d.UpdateID = e.UpdateID;
    return d;
  };
  ASSERT_EQ(edge(n.e1).AuthKey.size(), 64u);

  // E1: only organization A's sites with a key; the disabled relay is absent.
  model::EdgeConfig d1 = edgeDoc(n.e1);
  d1.Mappings = {mappingOf("m1"), mappingOf("m4")};
  d1.Peers = {peer(n.a1), peer(n.a3), peer(n.a4)};
  // E2: open to all, the disabled m2 left out, relay r1 with A's keys in their order.
  model::EdgeConfig d2 = edgeDoc(n.e2);
  d2.Mappings = {mappingOf("m3")};
  d2.Peers = {peer(n.a1), peer(n.b1), peer(n.a3), peer(n.a4)};
  d2.MailEgress = {policy("r1", {signer("k1"), signer("k3")})};
  // E3: B and A listed in that order, peers still in site order.
  model::EdgeConfig d3 = edgeDoc(n.e3);
  d3.Peers = {peer(n.a1), peer(n.b1), peer(n.a3), peer(n.a4)};
  d3.MailEgress = {policy("r3", {signer("k2")})};
  std::vector<std::pair<std::string, model::EdgeConfig>> edges{{n.e1, d1}, {n.e2, d2}, {n.e3, d3}};
  for (const auto& [id, want] : edges) {
    expectDocument(getConfig(n.ts, "edge", n.edgeToken(id)), json::encode(want), id);
  }

  auto siteDoc = [&](const std::string& id, std::vector<model::EdgeRef> refs,
                     std::vector<model::MailSpec> mail) {
    const model::Site& s = *findIn(st.Sites, id);
    return model::SiteConfig{st.Version,      s.ID,       s.TunnelIP,
                             std::move(refs), s.UpdateID, std::move(mail)};
  };
  std::vector<std::pair<std::string, model::SiteConfig>> sites{
      // The relay's edge follows the mappings' edges; the password travels in plain text.
      {n.a1, siteDoc(n.a1, {refOf(edge(n.e1)), refOf(edge(n.e2))}, {mailSpec("r1")})},
      {n.a2, siteDoc(n.a2, {refOf(edge(n.e1))}, {})},
      // Only a disabled mapping targets a3: its edge is still one to build a tunnel to.
      {n.a3, siteDoc(n.a3, {refOf(edge(n.e2))}, {})},
      {n.b1, siteDoc(n.b1, {refOf(edge(n.e2)), refOf(edge(n.e3))}, {mailSpec("r3")})},
      {n.a4, siteDoc(n.a4, {}, {})},
  };
  for (const auto& [id, want] : sites) {
    expectDocument(getConfig(n.ts, "site", n.siteToken(id)), json::encode(want), id);
  }

  // The keys in the documented order, independent of the records' own tables.
  json::Value first = getConfig(n.ts, "edge", n.edgeToken(n.e1)).json();
  EXPECT_EQ(keysOf(first),
            (std::vector<std::string>{"version", "edgeId", "authKey", "dashboard", "mappings",
                                      "tunnelIp", "peers", "local", "acmeEmail", "acmeStaging",
                                      "updateId", "mailEgress"}));
  EXPECT_EQ(keysOf(first.at("peers").at(0)),
            (std::vector<std::string>{"siteId", "publicKey", "ip"}));
  json::Value withMail = getConfig(n.ts, "edge", n.edgeToken(n.e2)).json();
  EXPECT_FALSE(withMail.as_object().contains("updateId"));
  const json::Value& mail = withMail.at("mailEgress").at(0);
  EXPECT_EQ(keysOf(mail),
            (std::vector<std::string>{"id", "siteId", "sourceIp", "heloName", "smarthost",
                                      "requireTls", "ratePerMinute", "dkim"}));
  EXPECT_EQ(keysOf(mail.at("dkim").at(0)),
            (std::vector<std::string>{"keyId", "domain", "selector", "privateKey", "publicKey"}));
  EXPECT_EQ(mail.at("dkim").at(0).at("privateKey").as_string(),
            "-----BEGIN PRIVATE KEY-----\nk1\n");
  json::Value s1 = getConfig(n.ts, "site", n.siteToken(n.a1)).json();
  EXPECT_EQ(keysOf(s1), (std::vector<std::string>{"version", "siteId", "tunnelIp", "edges",
                                                  "updateId", "mailEgress"}));
  EXPECT_EQ(keysOf(s1.at("edges").at(0)),
            (std::vector<std::string>{"id", "name", "endpoint", "publicKey", "ip"}));
  EXPECT_EQ(keysOf(s1.at("mailEgress").at(0)),
            (std::vector<std::string>{"id", "edgeId", "listen", "username", "password"}));
  EXPECT_EQ(s1.at("mailEgress").at(0).at("password").as_string(), "relay-password");

  // Sealed at rest, the secrets come back in plain text after a restart.
  n.ts.restart();
  json::Value again = getConfig(n.ts, "edge", n.edgeToken(n.e2)).json();
  EXPECT_EQ(json::encode(again.at("mailEgress")), json::encode(d2.MailEgress));
  expectDocument(getConfig(n.ts, "site", n.siteToken(n.a1)), json::encode(sites[0].second),
                 "a1 restarted");
}

TEST(AgentConfig, ListsAreEmptyNeverNull) {
  TestServer ts;
  std::string edgeToken = randHex(24), siteToken = randHex(24);
  changeState(ts, [&](state& st) {
    model::Edge e;
    e.ID = "lonely-edge";
    e.Name = "lonely";
    e.Token = edgeToken;
    st.Edges.push_back(e);
    model::Site s;
    s.ID = "lonely-site";
    s.OrgID = "some-org";
    s.Name = "lonely";
    s.Token = siteToken;
    st.Sites.push_back(s);
    ++st.Version;  // announced, as a route's change is
  });
  Reply edge = getConfig(ts, "edge", edgeToken);
  ASSERT_EQ(edge.status, 200) << edge.body;
  for (const char* list : {"mappings", "peers", "local", "mailEgress"}) {
    EXPECT_NE(edge.body.find("\"" + std::string(list) + "\":[]"), std::string::npos)
        << list << " in " << edge.body;
  }
  Reply site = getConfig(ts, "site", siteToken);
  ASSERT_EQ(site.status, 200) << site.body;
  for (const char* list : {"edges", "mailEgress"}) {
    EXPECT_NE(site.body.find("\"" + std::string(list) + "\":[]"), std::string::npos)
        << list << " in " << site.body;
  }
}

TEST(AgentConfig, TokensAreRefusedAcrossKindsAndInEveryOtherShape) {
  TwoOrgs o;
  std::string edgeID = addEdge(o.ts, o.admin, "e1");
  std::string siteID = createSite(o.ts, o.admin, o.org, "s1");
  state st = stateOf(o.ts);
  std::string edgeToken = findIn(st.Edges, edgeID)->Token;
  std::string siteToken = findIn(st.Sites, siteID)->Token;
  std::string upper = edgeToken;
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  struct Case {
    std::string kind;
    Headers headers;
  };
  std::vector<Case> refused{
      {"edge", bearerOf(siteToken)},
      {"site", bearerOf(edgeToken)},
      {"edge", {}},
      {"edge", {{"Authorization", "Bearer "}}},
      {"edge", bearerOf(edgeToken + "0")},
      {"edge", bearerOf(edgeToken.substr(1))},
      {"edge", bearerOf(upper)},
      {"edge", bearerOf(std::string(48, 'z'))},
      {"edge", bearerOf("Bearer " + edgeToken)},
      {"site", {}},
      {"site", bearerOf(siteToken.substr(0, 47) + "!")},
      {"site", bearerOf(siteToken + siteToken)},
  };
  for (const Case& c : refused) {
    Reply r = o.ts.call("GET", "/" + c.kind + "/config", "", c.headers);
    EXPECT_EQ(r.status, 401) << c.kind << " " << (c.headers.empty() ? "" : c.headers[0].second);
    EXPECT_EQ(r.body, errorBody(c.kind == "edge" ? "Bad edge token" : "Bad site token"));
  }
  // The bare token is as good as the "Bearer " form.
  EXPECT_EQ(o.ts.call("GET", "/edge/config", "", {{"Authorization", edgeToken}}).status, 200);
  EXPECT_EQ(o.ts.call("GET", "/site/config", "", {{"Authorization", siteToken}}).status, 200);
}

TEST(AgentConfig, TheVersionQueryAnswersAtOnceOrWaits) {
  constexpr auto kWait = 300ms;
  TwoOrgs o{TestServer(pollOptions(kWait))};
  std::string siteID = createSite(o.ts, o.admin, o.org, "s1");
  std::string token = findIn(stateOf(o.ts).Sites, siteID)->Token;
  std::string v = std::to_string(versionOf(o.ts));
  struct Case {
    std::string query;
    bool atOnce;
  };
  for (const Case& c : std::vector<Case>{{"", true},
                                         {"?v=", true},
                                         {"?v=abc", true},
                                         {"?v=-1", true},
                                         {"?v=" + v + "x", true},
                                         {"?v=-99999999999999999999", true},
                                         {"?other=" + v, true},
                                         {"?v=" + v, false},
                                         {"?v=%2B" + v, false},
                                         {"?v=" + v + "&v=0", false},
                                         {"?v=99999999999999999999", false}}) {
    Reply r = getConfig(o.ts, "site", token, c.query);
    if (c.atOnce) {
      EXPECT_EQ(r.status, 200) << c.query;
      EXPECT_EQ(r.json().at("version").as_int64(), std::stoll(v)) << c.query;
    } else {
      EXPECT_EQ(r.status, 204) << c.query << ": " << r.body;
      EXPECT_EQ(r.body, "") << c.query;
    }
  }
}

TEST(AgentConfig, APollWakesOnAChangeAndAnswers204AfterTheWaitBothSignsOfLife) {
  constexpr auto kWait = 1000ms;
  TwoOrgs o{TestServer(pollOptions(kWait))};
  std::string edgeID = addEdge(o.ts, o.admin, "e1");
  std::string siteID = createSite(o.ts, o.admin, o.org, "s1");
  state st = stateOf(o.ts);
  ASSERT_TRUE(findIn(st.Sites, siteID)->LastSeen.isZero());
  std::string siteToken = findIn(st.Sites, siteID)->Token;
  std::string edgeToken = findIn(st.Edges, edgeID)->Token;
  int64_t v = st.Version;

  ASSERT_EQ(getConfig(o.ts, "site", siteToken).status, 200);
  Time seenByDocument = seenAfter(o.ts, "site", siteID, Time());
  EXPECT_FALSE(seenByDocument.isZero()) << "a poll answered with a document is a sign of life";

  // Parked on the current version, the poll answers the next change at once.
  std::optional<Reply> woken;
  std::thread poller(
      [&] { woken = getConfig(o.ts, "edge", edgeToken, "?v=" + std::to_string(v)); });
  ASSERT_TRUE(parkedReaches(o.ts, 1));
  ASSERT_EQ(o.ts.call("PUT", "/api/edges/" + edgeID, edgeBody("e1 renamed", {}), o.admin).status,
            200);
  poller.join();
  // A poll the change did not wake would have answered 204 at the end of the wait.
  ASSERT_EQ(woken->status, 200) << woken->body;
  EXPECT_EQ(woken->json().at("version").as_int64(), v + 1);
  EXPECT_EQ(woken->json().at("edgeId").as_string(), edgeID);
  EXPECT_FALSE(seenAfter(o.ts, "edge", edgeID, Time()).isZero());

  // No change within the wait: 204 with an empty body, and the site counts as seen.
  auto start = Clock::now();
  Reply idle = getConfig(o.ts, "site", siteToken, "?v=" + std::to_string(v + 1));
  EXPECT_GE(Clock::now() - start, kWait - 50ms);
  EXPECT_EQ(idle.status, 204);
  EXPECT_EQ(idle.body, "");
  EXPECT_TRUE(seenAfter(o.ts, "site", siteID, seenByDocument).after(seenByDocument));
}

TEST(AgentConfig, AnAgentDeletedDuringTheWaitIsRefused) {
  for (std::string kind : {"edge", "site"}) {
    TwoOrgs o{TestServer(pollOptions(20s))};
    std::string id =
        kind == "edge" ? addEdge(o.ts, o.admin, "e1") : createSite(o.ts, o.admin, o.org, "s1");
    state st = stateOf(o.ts);
    std::string token = kind == "edge" ? findIn(st.Edges, id)->Token : findIn(st.Sites, id)->Token;
    std::optional<Reply> answer;
    std::thread poller(
        [&] { answer = getConfig(o.ts, kind, token, "?v=" + std::to_string(st.Version)); });
    ASSERT_TRUE(parkedReaches(o.ts, 1)) << kind;
    std::string path = kind == "edge" ? "/api/edges/" + id : o.path("/sites/" + id);
    ASSERT_EQ(o.ts.call("DELETE", path, "", o.admin).status, 200) << kind;
    poller.join();
    EXPECT_EQ(answer->status, 401) << kind;
    EXPECT_EQ(answer->body, errorBody(kind == "edge" ? "Bad edge token" : "Bad site token"));
  }
}

// A plain connection holding one poll, so hundreds can wait at once from one test thread.
class PollConn {
 public:
  PollConn(uint16_t port, const std::string& path, const std::string& token) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};  // a broken server fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string req =
        "GET " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    sent_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  }
  ~PollConn() { ::close(fd_); }
  PollConn(const PollConn&) = delete;
  PollConn& operator=(const PollConn&) = delete;

  bool sent() const { return sent_; }
  // The body of one 200 answer with a Content-Length, or none.
  std::optional<std::string> document() {
    std::string buf;
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(buf)) {
        return std::nullopt;
      }
    }
    std::string head = buf.substr(0, end);
    size_t at = head.find("Content-Length: ");
    if (!head.starts_with("HTTP/1.1 200") || at == std::string::npos) {
      return std::nullopt;
    }
    size_t length = std::stoul(head.substr(at + 16));
    while (buf.size() < end + 4 + length) {
      if (!fill(buf)) {
        return std::nullopt;
      }
    }
    return buf.substr(end + 4, length);
  }

 private:
  bool fill(std::string& buf) {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      return false;
    }
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool sent_ = false;
};

TEST(AgentConfig, OneChangeWakesManyWaitersEachWithItsOwnDocumentAndSignOfLife) {
  constexpr int kEdges = 20, kSites = 180;
  TestServer ts(pollOptions(20s));
  Headers admin = cookieOf(adminCookie(ts));
  std::vector<std::pair<std::string, std::string>> agents;  // path kind, id
  std::vector<std::string> tokens;
  changeState(ts, [&](state& st) {
    for (int i = 0; i < kEdges + kSites; ++i) {
      std::string id = "agent" + std::to_string(i), token = randHex(24);
      if (i < kEdges) {
        model::Edge& e = st.Edges.emplace_back();
        e.ID = id;
        e.Name = id;
        e.Token = token;
      } else {
        model::Site& s = st.Sites.emplace_back();
        s.ID = id;
        s.OrgID = "org";
        s.Name = id;
        s.Token = token;
        s.TunnelIP = "100.89.1." + std::to_string(i);
        s.PublicKey = "key" + std::to_string(i);
      }
      agents.emplace_back(i < kEdges ? "edge" : "site", id);
      tokens.push_back(token);
    }
  });
  int64_t v = versionOf(ts);
  std::vector<std::unique_ptr<PollConn>> conns;
  for (size_t i = 0; i < agents.size(); ++i) {
    std::string path = "/" + agents[i].first + "/config?v=" + std::to_string(v);
    conns.push_back(std::make_unique<PollConn>(ts.port(), path, tokens[i]));
    ASSERT_TRUE(conns.back()->sent()) << i;
  }
  ASSERT_TRUE(parkedReaches(ts, agents.size()));
  Time woken = Time::now();
  ASSERT_EQ(ts.call("PUT", "/api/edges/agent0", edgeBody("agent0", {}), admin).status, 200);
  for (size_t i = 0; i < agents.size(); ++i) {
    std::optional<std::string> body = conns[i]->document();
    ASSERT_TRUE(body) << agents[i].second;
    auto doc = json::parse(*body);
    ASSERT_TRUE(doc) << *body;
    EXPECT_EQ(doc->at("version").as_int64(), v + 1) << agents[i].second;
    bool edge = agents[i].first == "edge";
    EXPECT_EQ(doc->at(edge ? "edgeId" : "siteId").as_string(), agents[i].second);
    if (edge) {
      EXPECT_EQ(doc->at("peers").as_array().size(), static_cast<size_t>(kSites));
    }
  }
  EXPECT_EQ(ts.server().hub().parked(), 0u);
  // Every answer was a sign of life; the seen writer, not the change's save, takes them all to
  // disk, and the last of them at shutdown.
  conns.clear();
  ts.restart();
  state after = stateOf(ts);
  for (const auto& [kind, id] : agents) {
    Time stored =
        kind == "edge" ? findIn(after.Edges, id)->LastSeen : findIn(after.Sites, id)->LastSeen;
    EXPECT_FALSE(stored.before(woken)) << id;
  }
}

}  // namespace
}  // namespace lf::test
