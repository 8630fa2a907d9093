// The organization state view against the real server: the document's keys in order, which
// edges, sites, domains, mappings, roles and relays it holds, site tokens per caller, and the
// mail relay view once agents have reported.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "api/fixtures.hpp"
#include "base/crypto.hpp"

namespace lf::test {
namespace {

// Plants the records of two organizations in a server, reads the state document over HTTP as
// different callers, and checks its order, its contents and what it leaves out. The factories here
// build records, View's constructor puts them into the server's state in one changeState, and
// stateFor fetches the document. Small helpers then reduce the JSON to lists of keys, IDs or
// tokens that compare in one line. The last test first posts reports as the site and the edge,
// since the relay view depends on what they sent.
model::Edge makeEdge(const std::string& name, std::vector<std::string> orgIDs) {
  model::Edge e;
  e.ID = newID();
  e.Name = name;
  e.Token = randHex(24);
  e.AuthKey = randHex(32);
  e.TunnelAddr = "edge.example.com:51820";
  e.OrgIDs = std::move(orgIDs);
  e.IPs = {"198.51.100.1"};
  return e;
}

// A non-empty edgeID makes the site a local one on that edge. The token is set in both cases, so a
// local site has one that the document could leak.
model::Site makeSite(const std::string& orgID, const std::string& edgeID) {
  model::Site s;
  s.ID = newID();
  s.OrgID = orgID;
  s.Name = "site " + s.ID;
  s.Token = randHex(24);
  s.Local = !edgeID.empty();
  s.EdgeID = edgeID;
  return s;
}

// Both organizations' mappings get the same name, edge, address and port, so only ID and OrgID
// tell them apart in the document.
model::Mapping makeMapping(const std::string& orgID, const std::string& edgeID) {
  model::Mapping m;
  m.ID = newID();
  m.OrgID = orgID;
  m.Name = "db";
  m.Proto = "tcp";
  m.EdgeID = edgeID;
  m.BindIP = "0.0.0.0";
  m.Port = 5432;
  m.Enabled = true;
  return m;
}

// Edges open to every organization, to this one only and to the other only; a local site on
// each (the first two with a token planted, which must never show); a site, a domain, a mapping
// and a mail relay of each organization. The organization allows local sites.
struct View : TwoOrgs {
  // Order matters here: members are initialized top to bottom, and the sites, domains and mappings
  // below copy the IDs of these edges. An empty organization list means open to all.
  model::Edge open = makeEdge("open", {});
  model::Edge mine = makeEdge("mine", {org});
  model::Edge theirs = makeEdge("theirs", {other});
  model::Site openLocal = makeSite("", open.ID);
  model::Site theirLocal = makeSite("", theirs.ID);
  model::Site site = makeSite(org, "");
  model::Site otherSite = makeSite(other, "");
  model::Domain domain{newID(), org, "example.com", open.ID, "", ""};
  model::Domain otherDomain{newID(), other, "example.org", open.ID, "", ""};
  model::Mapping mapping = makeMapping(org, open.ID);
  model::Mapping otherMapping = makeMapping(other, open.ID);
  model::MailEgress relay;

  View() {
    relay.ID = newID();
    relay.OrgID = org;
    relay.Name = "mail";
    relay.SiteID = site.ID;
    relay.EdgeID = open.ID;
    relay.SourceIP = "192.0.2.10";
    relay.HeloName = "mail.example.com";
    relay.Username = "relay";
    relay.Password = "secret password";
    model::MailEgress otherRelay = relay;
    otherRelay.ID = newID();
    otherRelay.OrgID = other;
    changeState(ts, [&](state& st) {
      findByID(st.Orgs, org)->AllowLocal = true;
      findByID(st.Orgs, other)->AllowLocal = true;
      st.Edges.insert(st.Edges.end(), {open, mine, theirs});
      st.Sites.insert(st.Sites.end(), {openLocal, theirLocal, site, otherSite});
      st.Domains.insert(st.Domains.end(), {domain, otherDomain});
      st.Mappings.insert(st.Mappings.end(), {mapping, otherMapping});
      st.MailEgress.insert(st.MailEgress.end(), {relay, otherRelay});
    });
    changeSettings(ts, admin,
                   [](Settings& s) { s.DashboardURL = "https://lanterfell.example.com"; });
  }

  // An empty orgID asks for the organization org. The status is checked with EXPECT because
  // GoogleTest's ASSERT macros can't be used in a function that returns a value; after a failure
  // the body is still parsed.
  json::Value stateFor(const Headers& caller, const std::string& orgID = "") {
    Reply r = ts.call("GET", path("/state", orgID), "", caller);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  // A signed-in user who is a plain member of the organization.
  Headers member(const std::string& orgID) {
    // The address contains orgID, so members made for the two organizations don't share one. The
    // user has to exist before the membership and the session can refer to its ID.
    std::string id = insertUser(ts, "member-" + orgID + "@example.com", "");
    insertMember(ts, id, orgID, roleNamed(ts, orgID, "Member"));
    return cookieOf(insertSession(ts, id));
  }
};

// Boost.JSON iterates an object in the order its keys were parsed, so comparing this vector
// catches a moved key as well as a missing or an extra one.
std::vector<std::string> keysOf(const json::Value& v) {
  std::vector<std::string> keys;
  for (const auto& kv : v.as_object()) {
    keys.emplace_back(kv.key());
  }
  return keys;
}

// Keeps the array's order and any repeats, so a comparison also fails on a reordered list or an
// entry shown twice.
std::vector<std::string> idsOf(const json::Value& list) {
  std::vector<std::string> ids;
  for (const auto& item : list.as_array()) {
    ids.emplace_back(item.at("id").as_string());
  }
  return ids;
}

// The site's "token" in the document, or "-" when it is left out.
std::string tokenShown(const json::Value& doc, const std::string& siteID) {
  for (const auto& s : doc.at("sites").as_array()) {
    if (s.at("id").as_string() == siteID) {
      // A null pointer means that the key is left out. A token present but empty would come back
      // as "", which doesn't match "-".
      const auto* t = s.as_object().if_contains("token");
      return t == nullptr ? "-" : std::string(t->as_string());
    }
  }
  // Kept apart from "-", so a test expecting "-" also proves that the site is listed.
  return "absent";
}

TEST(OrgState, DocumentHoldsWhatTheOrganizationMayUseInListOrder) {
  View v;
  json::Value doc = v.stateFor(v.admin);
  EXPECT_EQ(keysOf(doc), (std::vector<std::string>{"org", "admin", "edges", "sites", "online",
                                                   "domains", "mappings", "roles", "mailEgress",
                                                   "mailConfigured", "dashboardUrl"}));
  EXPECT_EQ(doc.at("org").at("id").as_string(), v.org);
  EXPECT_TRUE(doc.at("org").at("allowLocal").as_bool());
  EXPECT_TRUE(doc.at("admin").as_bool());
  EXPECT_EQ(idsOf(doc.at("edges")), (std::vector<std::string>{v.open.ID, v.mine.ID}));
  EXPECT_EQ(keysOf(doc.at("edges").at(0)),
            (std::vector<std::string>{"id", "name", "ips", "online"}));
  EXPECT_EQ(idsOf(doc.at("sites")), (std::vector<std::string>{v.openLocal.ID, v.site.ID}));
  std::map<std::string, bool> online;
  ASSERT_TRUE(json::decodeValue(doc.at("online"), online));
  EXPECT_EQ(online, (std::map<std::string, bool>{{v.openLocal.ID, false}, {v.site.ID, false}}));
  EXPECT_EQ(idsOf(doc.at("domains")), std::vector<std::string>{v.domain.ID});
  EXPECT_EQ(idsOf(doc.at("mappings")), std::vector<std::string>{v.mapping.ID});
  const json::Value& m = doc.at("mappings").at(0);
  EXPECT_EQ(keysOf(m).back(), "total");
  EXPECT_FALSE(m.at("statusKnown").as_bool());
  EXPECT_EQ(boost::json::serialize(m.at("status")), R"({"error":""})");
  EXPECT_EQ(boost::json::serialize(m.at("total")), R"({"conns":0,"bytesIn":0,"bytesOut":0})");
  std::vector<std::string> roles;
  for (const Role& r : stateOf(v.ts).Roles) {
    if (r.OrgID == v.org) {
      roles.push_back(r.ID);
    }
  }
  EXPECT_EQ(idsOf(doc.at("roles")), roles);
  ASSERT_EQ(idsOf(doc.at("mailEgress")), std::vector<std::string>{v.relay.ID});
  const json::Value& relay = doc.at("mailEgress").at(0);
  EXPECT_FALSE(relay.as_object().contains("password"));
  EXPECT_EQ(relay.at("username").as_string(), "relay");
  EXPECT_TRUE(relay.at("passwordSet").as_bool());
  EXPECT_FALSE(relay.at("statusKnown").as_bool());
  EXPECT_FALSE(relay.as_object().contains("check"));
  EXPECT_TRUE(relay.at("findings").as_array().empty());
  EXPECT_FALSE(doc.at("mailConfigured").as_bool());
  EXPECT_EQ(doc.at("dashboardUrl").as_string(), "https://lanterfell.example.com");

  changeSettings(v.ts, v.admin, [](Settings& s) { s.SMTP.Host = "smtp.example.com"; });
  changeState(v.ts, [&](state& st) {
    findByID(st.Edges, v.open.ID)->LastSeen = Time::now();
    findByID(st.Orgs, v.org)->AllowLocal = false;
  });
  doc = v.stateFor(v.admin);
  EXPECT_TRUE(doc.at("mailConfigured").as_bool());
  EXPECT_TRUE(doc.at("edges").at(0).at("online").as_bool());
  EXPECT_EQ(idsOf(doc.at("sites")), std::vector<std::string>{v.site.ID})
      << "local sites only when the organization allows them";
  EXPECT_FALSE(doc.at("online").as_object().contains(v.openLocal.ID));
}

// Compares an administrator, a plain member and a member of the other organization. The first two
// see the same sites and differ in whether the token is shown.
TEST(OrgState, SiteTokensOnlyForAdministratorsAndNeverForLocalSites) {
  View v;
  Headers member = v.member(v.org);
  Headers outsider = v.member(v.other);

  json::Value asAdmin = v.stateFor(v.admin);
  EXPECT_EQ(tokenShown(asAdmin, v.site.ID), v.site.Token);
  EXPECT_EQ(tokenShown(asAdmin, v.openLocal.ID), "-");

  json::Value asMember = v.stateFor(member);
  EXPECT_FALSE(asMember.at("admin").as_bool());
  EXPECT_EQ(idsOf(asMember.at("sites")), idsOf(asAdmin.at("sites")));
  EXPECT_EQ(tokenShown(asMember, v.site.ID), "-");
  EXPECT_EQ(tokenShown(asMember, v.openLocal.ID), "-");

  // An outsider gets 404 and not 403, so the answer doesn't confirm that the organization exists.
  // Without a session it is 401.
  Reply r = v.ts.call("GET", v.path("/state"), "", outsider);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, errorBody("No such organization"));
  EXPECT_EQ(v.ts.call("GET", v.path("/state")).status, 401);
  // The outsider's session does work for its own organization, so the 404 above wasn't caused by a
  // bad cookie.
  EXPECT_EQ(tokenShown(v.stateFor(outsider, v.other), v.otherSite.ID), "-");
}

// Uses TwoOrgs without View's records. Serializing tells an empty list from null, and at() throws
// if the key is missing.
TEST(OrgState, AnEmptyOrganizationGetsEmptyLists) {
  TwoOrgs f;
  json::Value doc = f.ts.call("GET", f.path("/state", f.other), "", f.admin).json();
  for (const char* key : {"edges", "sites", "domains", "mappings", "mailEgress"}) {
    EXPECT_EQ(boost::json::serialize(doc.at(key)), "[]") << key;
  }
  EXPECT_EQ(boost::json::serialize(doc.at("online")), "{}");
  EXPECT_EQ(doc.at("roles").as_array().size(), 2u) << "the built-in roles";
}

TEST(OrgState, RelayViewShowsWhatTheSiteAndEdgeReported) {
  View v;
  // An empty string means that the relay runs without an error. Each agent signs in with its own
  // token, and the reports are keyed by relay ID.
  Reply r = v.ts.call("POST", "/site/report", R"({"mailEgress":{")" + v.relay.ID + R"(":""}})",
                      bearerOf(v.site.Token));
  ASSERT_EQ(r.status, 200) << r.body;
  r = v.ts.call("POST", "/edge/report",
                R"({"mailChecks":{")" + v.relay.ID +
                    R"(":{"ptr":["vps.example.net"],"heloResolves":true,"port25":"open"}}})",
                bearerOf(v.open.Token));
  ASSERT_EQ(r.status, 200) << r.body;

  json::Value relay = v.stateFor(v.admin).at("mailEgress").at(0);
  EXPECT_TRUE(relay.at("statusKnown").as_bool());
  EXPECT_EQ(relay.at("status").as_string(), "");
  EXPECT_EQ(relay.at("check").at("port25").as_string(), "open");
  std::vector<std::string> findings;
  for (const auto& f : relay.at("findings").as_array()) {
    findings.push_back(std::string(f.at("id").as_string()) + " " +
                       std::string(f.at("status").as_string()));
  }
  // The reported name vps.example.net isn't the relay's HELO name mail.example.com, so "ptr"
  // fails. The HELO name resolves and port 25 is open, so both pass. The report says nothing about
  // blocklists, which gives a warning and not a pass.
  EXPECT_EQ(findings,
            (std::vector<std::string>{"ptr fail", "helo pass", "port25 pass", "blocklist warn"}));
}

}  // namespace
}  // namespace lf::test
