// Edges through the API: credentials, tunnel addresses and the local site made at creation, the
// address plan across deletes, restarts and exhaustion, the views each kind of caller gets,
// renaming, and the cascade of a delete.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <set>

#include "api/fixtures.hpp"

namespace lf::test {
namespace {

// Exercises the edge routes and what hangs on them: each edge's token, its tunnel address, its
// local site and the list of organizations that may use it. Helpers create edges over HTTP or
// change the state directly, and the tests then compare the reply with the stored state and the
// audit rows. Edges and ordinary sites draw tunnel addresses from one shared plan, which is why
// many tests create both. An empty allowed list means open to every organization, and several
// tests turn on that rule.
const std::string kBadEndpoint =
    "WireGuard endpoint must look like host:port (the edge's public address and UDP port)";

// With no orgIDs the body carries an empty array, not a missing key. Both open the edge to every
// organization.
std::string edgeBody(const std::string& name, const std::string& addr,
                     const std::vector<std::string>& orgIDs = {}) {
  boost::json::array orgs(orgIDs.begin(), orgIDs.end());
  return boost::json::serialize(
      boost::json::object{{"name", name}, {"tunnelAddr", addr}, {"orgIds", orgs}});
}

// POST /api/edges; the new edge's id, or empty when refused.
std::string addEdge(TestServer& ts, const Headers& h, const std::string& name,
                    const std::vector<std::string>& orgIDs = {}) {
  // Each edge gets the same endpoint. That is accepted, so tests that need several edges can tell
  // them apart by name and id alone.
  return createdID(
      ts.call("POST", "/api/edges", edgeBody(name, "edge.example.com:51820", orgIDs), h));
}

// The pointers lead into st.Sites, so the state must outlive them and stay unchanged. Callers that
// pass a temporary state copy the field they need within the same expression.
std::vector<const model::Site*> localSitesOf(const state& st, const std::string& edgeID) {
  std::vector<const model::Site*> out;
  for (const model::Site& s : st.Sites) {
    if (s.Local && s.EdgeID == edgeID) {
      out.push_back(&s);
    }
  }
  return out;
}

// Every tunnel address held, failing the test when one is held twice.
std::set<std::string> tunnelIPs(const state& st) {
  std::set<std::string> seen;
  auto add = [&](const std::string& ip) {
    if (!ip.empty()) {
      // insert reports false in second when the address was already there, which fails the test.
      // Empty addresses are skipped beforehand, because local sites have none and neither do
      // records made after the plan ran out.
      EXPECT_TRUE(seen.insert(ip).second) << ip << " is held twice";
    }
  };
  for (const model::Edge& e : st.Edges) {
    add(e.TunnelIP);
  }
  for (const model::Site& s : st.Sites) {
    add(s.TunnelIP);
  }
  return seen;
}

// Relies on a new server starting with one organization already in place.
std::string defaultOrg(TestServer& ts) { return stateOf(ts).Orgs.at(0).ID; }

TEST(Edges, CreationMakesCredentialsTunnelAddressAndLocalSite) {
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  std::string org = defaultOrg(ts);
  int64_t version = stateOf(ts).Version;

  Reply r =
      ts.call("POST", "/api/edges", edgeBody("  Paris 1 ", "203.0.113.7:51820", {org}), admin);
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value viewJSON = r.json();
  const auto& view = viewJSON.as_object();
  std::string id(view.at("id").as_string());
  EXPECT_EQ(view.at("name").as_string(), "Paris 1");
  EXPECT_TRUE(view.at("ips").as_array().empty());
  EXPECT_FALSE(view.at("online").as_bool());
  EXPECT_EQ(view.at("tunnelAddr").as_string(), "203.0.113.7:51820");
  EXPECT_EQ(view.at("orgIds").as_array(), boost::json::array{boost::json::string(org)});
  std::string token(view.at("token").as_string());
  EXPECT_TRUE(isHex(token, 48)) << token;
  // The token is shown to the administrator, but the second credential stays out of the view. It
  // is found only in the stored edge, where it is 64 hex digits long.
  EXPECT_FALSE(view.contains("authKey"));

  state st = stateOf(ts);
  const model::Edge* edge = findIn(st.Edges, id);
  ASSERT_NE(edge, nullptr);
  EXPECT_TRUE(isHex(edge->ID, 12));
  EXPECT_EQ(edge->Token, token);
  EXPECT_TRUE(isHex(edge->AuthKey, 64)) << edge->AuthKey;
  // The plan starts at .1, as no edge or site holds an address yet on a new server.
  EXPECT_EQ(edge->TunnelIP, "100.89.0.1");

  auto locals = localSitesOf(st, id);
  ASSERT_EQ(locals.size(), 1u);
  EXPECT_EQ(locals[0]->Name, "Paris 1 (this machine)");
  // The local site belongs to the edge and not to an organization, and it has neither a token nor
  // a tunnel address of its own. Code that walks the sites must expect these fields to be empty.
  EXPECT_TRUE(locals[0]->OrgID.empty());
  EXPECT_TRUE(locals[0]->Token.empty());
  EXPECT_TRUE(locals[0]->TunnelIP.empty());
  // Edge and local site are added as one change, so the version rises by 1 and not by 2.
  EXPECT_EQ(st.Version, version + 1);

  // The organization column is empty because an edge belongs to the server as a whole. The detail
  // is the trimmed name.
  EXPECT_EQ(auditRows(ts, "edge.create"),
            (std::vector<AuditRow>{{"", std::string(kAdminEmail), "edge.create", "Paris 1"}}));
}

TEST(Edges, CreationRefusesBadInput) {
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  struct Case {
    std::string name, addr;
    std::vector<std::string> orgs;
    long status;
    std::string message;  // empty when accepted
  };
  // The port must be plain digits from 1 to 65535, so 0, 65536, a trailing letter and a leading
  // plus sign are all refused. An IPv6 host needs brackets, because in 2001:db8::1:51820 nothing
  // separates the address from the port.
  const std::vector<Case> cases = {
      {" \t", "edge.example.com:51820", {}, 400, "Name is required"},
      {"e", "edge.example.com:0", {}, 400, kBadEndpoint},
      {"e", "edge.example.com:65536", {}, 400, kBadEndpoint},
      {"e", ":51820", {}, 400, kBadEndpoint},
      {"e", "edge.example.com:", {}, 400, kBadEndpoint},
      {"e", "edge.example.com:5182x", {}, 400, kBadEndpoint},
      {"e", "edge.example.com:+5182", {}, 400, kBadEndpoint},
      {"e", "edge.example.com", {}, 400, kBadEndpoint},
      {"e", "2001:db8::1:51820", {}, 400, kBadEndpoint},
      {"e",
       "edge.example.com:51820",
       {"0000000000ff"},
       400,
       "Unknown organization in the allowed list"},
      {"e", "[2001:db8::1]:51820", {}, 200, ""},
      {"e", "edge.example.com:65535", {}, 200, ""},
  };
  for (const Case& c : cases) {
    Reply r = ts.call("POST", "/api/edges", edgeBody(c.name, c.addr, c.orgs), admin);
    EXPECT_EQ(r.status, c.status) << c.addr << ": " << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(r.body, errorBody(c.message)) << c.addr;
    }
  }
  // Matches the two accepted cases at the end of the table, so no refused request left an edge
  // behind.
  EXPECT_EQ(stateOf(ts).Edges.size(), 2u);
  EXPECT_EQ(ts.call("POST", "/api/edges", "[1]", admin).body, errorBody("Invalid request body"));
}

TEST(Edges, AllocationTakesTheLowestFreeAddressAndSkipsZeroAnd255) {
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  // 100.89.0.1 to 100.89.0.254 taken: the next is 100.89.1.1, never .255 or .0.
  changeState(ts, [](state& st) {
    for (int y = 1; y <= 254; ++y) {
      model::Site s;
      s.ID = "filler" + std::to_string(y);
      s.TunnelIP = "100.89.0." + std::to_string(y);
      st.Sites.push_back(s);
    }
  });
  std::string id = addEdge(ts, admin, "e");
  EXPECT_EQ(findIn(stateOf(ts).Edges, id)->TunnelIP, "100.89.1.1");
}

TEST(Edges, AddressesAreNeverHandedOutTwiceAcrossDeletesAndRestarts) {
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  std::string org = defaultOrg(ts);
  std::string first = addEdge(ts, admin, "first");
  std::string site = createSite(ts, admin, org, "office");
  // Creation order alone decides the addresses: edge, site and edge take .1, .2 and .3 in turn
  // from the one plan.
  std::string second = addEdge(ts, admin, "second");
  {
    state st = stateOf(ts);
    EXPECT_EQ(findIn(st.Edges, first)->TunnelIP, "100.89.0.1");
    EXPECT_EQ(findIn(st.Sites, site)->TunnelIP, "100.89.0.2");
    EXPECT_EQ(findIn(st.Edges, second)->TunnelIP, "100.89.0.3");
  }
  ASSERT_EQ(ts.call("DELETE", "/api/edges/" + first, "", admin).status, 200);
  std::string third = addEdge(ts, admin, "third");
  // The address of the deleted edge is the lowest one free again, so it is given out before .4.
  EXPECT_EQ(findIn(stateOf(ts).Edges, third)->TunnelIP, "100.89.0.1");

  ts.restart();
  admin = cookieOf(signIn(ts, std::string(kAdminEmail), std::string(kAdminPassword)));
  std::string later = createSite(ts, admin, org, "warehouse");
  state st = stateOf(ts);
  // After the restart the allocator has only the stored state to go by. With .1 to .3 held there,
  // the next free address is .4; a counter that started over would hand out .1 a second time.
  EXPECT_EQ(findIn(st.Sites, later)->TunnelIP, "100.89.0.4");
  EXPECT_EQ(tunnelIPs(st),
            (std::set<std::string>{"100.89.0.1", "100.89.0.2", "100.89.0.3", "100.89.0.4"}));
}

TEST(Edges, ExhaustedPlanLeavesTheAddressEmptyUntilTheBackfill) {
  Options options = TestServer::testOptions();
  // Two steps are used up by the first edge and the site, so everything created after them finds
  // the plan full.
  options.TunnelIPSteps = 2;  // 100.89.0.1 and 100.89.0.2 only
  TestServer ts(options);
  Headers admin = cookieOf(adminCookie(ts));
  std::string org = defaultOrg(ts);
  std::string first = addEdge(ts, admin, "first");
  std::string site = createSite(ts, admin, org, "office");

  std::string late = addEdge(ts, admin, "late");
  Reply r = ts.call("POST", "/api/orgs/" + org + "/sites",
                    boost::json::serialize(boost::json::object{{"name", "late site"}}), admin);
  ASSERT_EQ(r.status, 200) << r.body;
  // A full plan does not refuse the creation. The site is made without an address, and the key is
  // left out of the reply instead of being sent empty.
  EXPECT_FALSE(r.json().as_object().contains("tunnelIp"));
  std::string lateSite(r.json().at("id").as_string());
  {
    state st = stateOf(ts);
    EXPECT_EQ(findIn(st.Edges, late)->TunnelIP, "");
    EXPECT_EQ(findIn(st.Sites, lateSite)->TunnelIP, "");
  }

  // A freed address goes to the edges first, then to the sites, at the next start.
  ASSERT_EQ(ts.call("DELETE", "/api/edges/" + first, "", admin).status, 200);
  ts.restart();
  state st = stateOf(ts);
  EXPECT_EQ(findIn(st.Edges, late)->TunnelIP, "100.89.0.1");
  EXPECT_EQ(findIn(st.Sites, site)->TunnelIP, "100.89.0.2");
  // One address was freed and two records were waiting. The edge took it, so the site goes on
  // waiting, while the office site keeps the .2 it already had.
  EXPECT_EQ(findIn(st.Sites, lateSite)->TunnelIP, "");
}

TEST(Edges, UpdateReplacesNameEndpointAndAllowedListAndRenamesTheLocalSite) {
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  std::string org = defaultOrg(ts);
  std::string id = addEdge(ts, admin, "old", {org});
  // Copied by value, because findIn points into a temporary state that is gone once this statement
  // ends.
  model::Edge before = *findIn(stateOf(ts).Edges, id);
  int64_t version = stateOf(ts).Version;

  // Without "orgIds" the edge opens to every organization.
  Reply r = ts.call("PUT", "/api/edges/" + id,
                    R"({"name":" new ","tunnelAddr":"198.51.100.2:4500"})", admin);
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value viewJSON = r.json();
  const auto& view = viewJSON.as_object();
  EXPECT_EQ(view.at("name").as_string(), "new");
  EXPECT_EQ(view.at("tunnelAddr").as_string(), "198.51.100.2:4500");
  EXPECT_EQ(view.at("token").as_string(), before.Token);
  // An open edge has no orgIds key in its view, so its absence means every organization and not
  // unknown.
  EXPECT_FALSE(view.contains("orgIds"));

  state st = stateOf(ts);
  const model::Edge* after = findIn(st.Edges, id);
  EXPECT_TRUE(after->OrgIDs.empty());
  // An update must leave the credentials and the tunnel address alone, since a running edge still
  // uses the old ones.
  EXPECT_EQ(after->AuthKey, before.AuthKey);
  EXPECT_EQ(after->TunnelIP, before.TunnelIP);
  EXPECT_EQ(localSitesOf(st, id).at(0)->Name, "new (this machine)");
  EXPECT_EQ(st.Version, version + 1);
  // Creating and deleting an edge are audited, but an update is not, although it raises the
  // version.
  EXPECT_TRUE(auditRows(ts, "edge.update").empty());

  EXPECT_EQ(ts.call("PUT", "/api/edges/0000000000ff", edgeBody("x", "h:1"), admin).body,
            errorBody("No such edge"));
  EXPECT_EQ(ts.call("PUT", "/api/edges/" + id, edgeBody("x", "h:1", {"nope"}), admin).body,
            errorBody("Unknown organization in the allowed list"));
}

TEST(Edges, DeleteRemovesEverythingThatDependsOnTheEdge) {
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  std::string org = defaultOrg(ts);
  std::string gone = addEdge(ts, admin, "gone");
  std::string kept = addEdge(ts, admin, "kept");
  std::string local = localSitesOf(stateOf(ts), gone).at(0)->ID;
  auto mapping = [&](const std::string& id, const std::string& edge) {
    model::Mapping m;
    m.ID = id;
    m.OrgID = org;
    m.EdgeID = edge;
    m.Proto = "tcp";
    // Both mappings point at the local site of the edge to be deleted, including the one bound to
    // the other edge. map-kept must survive all the same, which shows that the cascade follows
    // EdgeID and not the targets.
    m.Targets = {{local, "127.0.0.1", 22}};
    return m;
  };
  changeState(ts, [&](state& st) {
    st.Domains.push_back({"dom-gone", org, "gone.example.com", gone, "", ""});
    st.Domains.push_back({"dom-kept", org, "kept.example.com", kept, "", ""});
    st.Domains.push_back({"dom-none", org, "none.example.com", "", "", ""});
    model::MailEgress relay;
    relay.ID = "relay-gone";
    relay.EdgeID = gone;
    st.MailEgress.push_back(relay);
    relay.ID = "relay-kept";
    relay.EdgeID = kept;
    st.MailEgress.push_back(relay);
    st.Mappings.push_back(mapping("map-gone", gone));
    st.Mappings.push_back(mapping("map-kept", kept));
    // Each mapping gets a secret, a total and a share link. These refer to it only by its ID, so
    // the delete has to clear them one by one or they would be left without their mapping.
    for (const char* id : {"map-gone", "map-kept"}) {
      st.Secrets[id] = Secret{"hash", ""};
      st.Totals[id] = Total{1, 2, 3};
      ShareLink share;
      share.ID = std::string("share-") + id;
      share.MappingID = id;
      st.Shares.push_back(share);
    }
  });

  Reply r = ts.call("DELETE", "/api/edges/" + gone, "", admin);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kOKBody);

  state st = stateOf(ts);
  EXPECT_EQ(findIn(st.Edges, gone), nullptr);
  EXPECT_NE(findIn(st.Edges, kept), nullptr);
  EXPECT_EQ(findIn(st.Sites, local), nullptr);
  EXPECT_EQ(localSitesOf(st, kept).size(), 1u);
  std::vector<std::string> domains, relays, mappings, shares;
  for (const auto& d : st.Domains) {
    domains.push_back(d.ID);
  }
  for (const auto& m : st.MailEgress) {
    relays.push_back(m.ID);
  }
  for (const auto& m : st.Mappings) {
    mappings.push_back(m.ID);
  }
  for (const auto& s : st.Shares) {
    shares.push_back(s.ID);
  }
  // dom-none has no edge at all. It has to stay, so an empty EdgeID must not be taken for a link
  // to the deleted edge.
  EXPECT_EQ(domains, (std::vector<std::string>{"dom-kept", "dom-none"}));
  EXPECT_EQ(relays, (std::vector<std::string>{"relay-kept"}));
  EXPECT_EQ(mappings, (std::vector<std::string>{"map-kept"}));
  EXPECT_EQ(shares, (std::vector<std::string>{"share-map-kept"}));
  EXPECT_FALSE(st.Secrets.contains("map-gone"));
  EXPECT_FALSE(st.Totals.contains("map-gone"));
  EXPECT_TRUE(st.Secrets.contains("map-kept"));
  EXPECT_TRUE(st.Totals.contains("map-kept"));

  EXPECT_EQ(auditRows(ts, "edge.delete"),
            (std::vector<AuditRow>{{"", std::string(kAdminEmail), "edge.delete", "gone"}}));
  // A second delete is an error, unlike deleting a domain that is not there, which is answered as
  // a success.
  EXPECT_EQ(ts.call("DELETE", "/api/edges/" + gone, "", admin).body, errorBody("No such edge"));
}

TEST(Edges, EachCallerSeesTheEdgesItMayUseInItsView) {
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  std::string a = createOrg(ts, admin, "A");
  std::string b = createOrg(ts, admin, "B");
  std::string open = addEdge(ts, admin, "open");
  std::string onlyA = addEdge(ts, admin, "only A", {a});
  std::string onlyB = addEdge(ts, admin, "only B", {b});
  // Only this edge reports in. It is therefore the only one the loop below expects to be online,
  // and the only one whose full view carries a version.
  Reply reported = ts.call("POST", "/edge/report", R"({"ips":["203.0.113.9"],"version":"v1.2.3"})",
                           bearerOf(findIn(stateOf(ts).Edges, onlyA)->Token));
  ASSERT_EQ(reported.status, 200) << reported.body;
  std::string memberA = insertUser(ts, "a@example.com", "");
  std::string memberAB = insertUser(ts, "ab@example.com", "");
  std::string loner = insertUser(ts, "loner@example.com", "");
  insertMember(ts, memberA, a, roleNamed(ts, a, "Member"));
  insertMember(ts, memberAB, a, roleNamed(ts, a, "Member"));
  insertMember(ts, memberAB, b, roleNamed(ts, b, "Member"));

  struct Case {
    std::string who;
    Headers headers;
    std::vector<std::string> ids;
    bool full;
  };
  // The ids are listed in creation order and compared as such. A caller sees the open edge and
  // those limited to an organization it belongs to, but a user who is a member of nothing does not
  // even see the open one. An organization key counts like a member of its organization, while a
  // server key, made with an empty organization, gets the full view.
  const std::vector<Case> cases = {
      {"server administrator", admin, {open, onlyA, onlyB}, true},
      {"server key", bearerOf(insertKey(ts, "", "ops").token()), {open, onlyA, onlyB}, true},
      {"key of A", bearerOf(insertKey(ts, a, "ci").token()), {open, onlyA}, false},
      {"member of A", cookieOf(insertSession(ts, memberA)), {open, onlyA}, false},
      {"member of A and B", cookieOf(insertSession(ts, memberAB)), {open, onlyA, onlyB}, false},
      {"member of nothing", cookieOf(insertSession(ts, loner)), {}, false},
  };
  const std::set<std::string> shortKeys = {"id", "name", "ips", "online"};
  for (const Case& c : cases) {
    Reply r = ts.call("GET", "/api/edges", "", c.headers);
    ASSERT_EQ(r.status, 200) << c.who << ": " << r.body;
    std::vector<std::string> ids;
    json::Value list = r.json();
    for (const auto& v : list.as_array()) {
      const auto& view = v.as_object();
      ids.emplace_back(view.at("id").as_string());
      std::set<std::string> keys;
      for (const auto& kv : view) {
        keys.emplace(kv.key());
      }
      EXPECT_EQ(view.at("online").as_bool(), ids.back() == onlyA) << c.who;
      if (c.full) {
        EXPECT_TRUE(keys.contains("token") && keys.contains("tunnelAddr")) << c.who;
        EXPECT_EQ(keys.contains("version"), ids.back() == onlyA) << c.who;
      } else {
        // Compares the whole key set, so any field newly added to the short view, a token
        // included, fails here until it is listed in shortKeys.
        EXPECT_EQ(keys, shortKeys) << c.who << " sees more than the short view";
      }
    }
    EXPECT_EQ(ids, c.ids) << c.who;
  }
  Reply anonymous = ts.call("GET", "/api/edges");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, errorBody("Sign in to continue."));
}

TEST(Edges, OnlyServerAdministratorsChangeEdges) {
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  std::string org = defaultOrg(ts);
  std::string id = addEdge(ts, admin, "e");
  Headers user = cookieOf(insertSession(ts, insertUser(ts, "u@example.com", "")));
  Headers orgKey = bearerOf(insertKey(ts, org, "ci").token());
  Headers serverKey = bearerOf(insertKey(ts, "", "ops").token());
  struct Case {
    std::string method, path;
    Headers headers;
    long status;
  };
  // A signed-in user without the right gets 403, while an organization key gets 401, the same as a
  // caller with no credentials. The server key comes last because it alone succeeds and changes
  // the edge.
  const std::vector<Case> cases = {
      {"POST", "/api/edges", user, 403},           {"PUT", "/api/edges/" + id, user, 403},
      {"DELETE", "/api/edges/" + id, user, 403},   {"POST", "/api/edges", orgKey, 401},
      {"DELETE", "/api/edges/" + id, orgKey, 401}, {"POST", "/api/edges", {}, 401},
      {"PUT", "/api/edges/" + id, serverKey, 200},
  };
  for (const Case& c : cases) {
    Reply r = ts.call(c.method, c.path, edgeBody("changed", "h:1"), c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
  }
  state st = stateOf(ts);
  EXPECT_EQ(st.Edges.size(), 1u);
  // The one edge is still there under its new name, so the refused deletes and posts had no effect
  // and the server key's update did.
  EXPECT_EQ(st.Edges.at(0).Name, "changed");
}

// An organization outside an edge's allowed list can neither bind a domain to it nor reach the
// edge's local site, even when it allows local sites.
TEST(Edges, AnOrganizationNotAllowedOnAnEdgeCannotUseIt) {
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  std::string a = createOrg(ts, admin, "A");
  std::string b = createOrg(ts, admin, "B");
  // Both organizations get allowLocal, so the only thing that still sets B apart from A is the
  // edge's allowed list. Without this, B could be refused for the other reason and the test would
  // prove nothing.
  for (const std::string& org : {a, b}) {
    ASSERT_EQ(ts.call("PUT", "/api/orgs/" + org, R"({"allowLocal":true})", admin).status, 200);
  }
  std::string edge = addEdge(ts, admin, "A's edge", {a});
  std::string local = localSitesOf(stateOf(ts), edge).at(0)->ID;
  Headers keyA = bearerOf(insertKey(ts, a, "a").token());
  Headers keyB = bearerOf(insertKey(ts, b, "b").token());
  auto domain = [&](const std::string& name) {
    return boost::json::serialize(boost::json::object{{"name", name}, {"edgeId", edge}});
  };

  // Keys A and B use the same paths with "-" in place of an organization id, and the key decides
  // which organization is meant.
  EXPECT_EQ(ts.call("POST", "/api/orgs/-/domains", domain("b.example.com"), keyB).body,
            errorBody("Choose an edge"));
  // The refusal reads as if the site did not exist. A gets an empty container list for the same
  // path below, so the site itself can be reached.
  EXPECT_EQ(ts.call("GET", "/api/orgs/-/sites/" + local + "/containers", "", keyB).body,
            errorBody("No such site"));
  EXPECT_EQ(ts.call("POST", "/api/orgs/-/domains", domain("a.example.com"), keyA).status, 200);
  EXPECT_EQ(ts.call("GET", "/api/orgs/-/sites/" + local + "/containers", "", keyA).body, "[]\n");
}

// Deleting the one organization an edge was limited to leaves the edge closed to the others
// until a server administrator opens it.
TEST(Edges, AnEdgeLimitedToADeletedOrganizationStaysClosed) {
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  std::string a = createOrg(ts, admin, "A");
  std::string b = createOrg(ts, admin, "B");
  std::string edge = addEdge(ts, admin, "A's edge", {a});
  Headers keyB = bearerOf(insertKey(ts, b, "b").token());
  const std::string domain =
      boost::json::serialize(boost::json::object{{"name", "b.example.com"}, {"edgeId", edge}});
  // The edge is left with an allowed list that names only an organization that no longer exists.
  ASSERT_EQ(ts.call("DELETE", "/api/orgs/" + a, "", admin).status, 200);

  // The restart stands at the end of the loop body, so the first turn checks the running server
  // and the second checks what was loaded again from storage.
  for (bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "at once");
    EXPECT_EQ(ts.call("GET", "/api/edges", "", keyB).body, "[]\n");
    EXPECT_EQ(ts.call("POST", "/api/orgs/-/domains", domain, keyB).body,
              errorBody("Choose an edge"));
    state st = stateOf(ts);
    const model::Edge* kept = findIn(st.Edges, edge);
    ASSERT_NE(kept, nullptr);
    // The id of the deleted organization has to stay in the list. Taking it out would leave the
    // list empty, and an empty list opens the edge to everyone.
    EXPECT_EQ(kept->OrgIDs, std::vector<std::string>{a});
    ts.restart();
  }
  // edgeBody sends an empty orgIds here, which clears the list, and the request refused in both
  // turns above now succeeds.
  ASSERT_EQ(ts.call("PUT", "/api/edges/" + edge, edgeBody("open now", "h:1"), admin).status, 200);
  EXPECT_EQ(ts.call("POST", "/api/orgs/-/domains", domain, keyB).status, 200);
}

TEST(Edges, TheDomainCheckRunsOffTheIOThreads) {
  TestServer ts;
  // Starts as false, so the test also fails when no route has this method and pattern, for example
  // after the path is renamed.
  bool checkBlocks = false;
  for (const ApiRoute& r : routes(ts.server())) {
    // Reads the kind of work declared in the route table instead of timing a request, so no slow
    // name server is needed to see where the lookup would run.
    checkBlocks =
        checkBlocks || (r.method == "POST" && r.pattern == "/api/orgs/{org}/domains/{id}/check" &&
                        r.work == http::Work::Resolve);
  }
  EXPECT_TRUE(checkBlocks) << "the DNS check must run off the I/O threads";
}

}  // namespace
}  // namespace lf::test
