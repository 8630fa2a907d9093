// Mail egress relays against the real server: every validation message in its order, what is
// normalised and stored (the password sealed on disk and never answered), the password kept
// across edits, deletion, the documents the edge and the site receive, and the status the site
// stand-in reports shown in the organization state.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "api/dbfile.hpp"
#include "api/feature_view.hpp"
#include "api/fixtures.hpp"
#include "standins/edge_agent.hpp"
#include "standins/site_agent.hpp"

namespace lf::test {
namespace {

using namespace std::chrono_literals;
using boost::json::array;
using boost::json::object;

constexpr std::string_view kBadSite =
    "Choose one of your sites: the mail server's network (the built-in local site already sends "
    "from the edge itself)";
// Serves both for a missing edge and for one closed to the organization, so the answer doesn't
// tell the two apart.
constexpr std::string_view kBadEdge = "Choose an edge";
constexpr std::string_view kBadListen =
    "Listen address must look like 127.0.0.1:2525 (an address on the site's machine)";
// One text for a source that is missing, not an address, unspecified or carries a zone.
constexpr std::string_view kBadSource = "Choose the edge IP address your mail should leave from";
constexpr std::string_view kBadHelo =
    "Enter the hostname your mail server announces, like mail.example.com (its reverse DNS "
    "should match)";
constexpr std::string_view kBadSmarthost = "Smarthost must look like smtp.example.net:587";
// 0 is not refused despite the wording: a relay saved with 0 keeps 0.
constexpr std::string_view kBadRate = "Messages per minute must be between 1 and 6000";
// Also the answer when an edit changes the username without sending a password.
constexpr std::string_view kNoPassword = "Set a password too, or clear the username";
constexpr std::string_view kOpenRelay =
    "Listening beyond this machine without a password would let anything on your network send "
    "mail from your IP; set a username and password, or listen on 127.0.0.1";

// Two organizations; an edge open to all (with its local site), an edge of the other
// organization only, two sites of this organization and one of the other, all made through
// the API so that every agent has its token.
model::DKIMKey dkimKey(const std::string& id, const std::string& orgID, const std::string& domain,
                       const std::string& selector) {
  model::DKIMKey k;
  k.ID = id;
  k.OrgID = orgID;
  k.Domain = domain;
  k.Selector = selector;
  // Readable markers instead of key material: id "k1" gives "PRIVATE-k1", so a test can tell whose
  // key reached an agent.
  k.PrivateKey = "PRIVATE-" + id;
  k.PublicKey = "PUBLIC-" + id;
  k.Created = Time::now();
  return k;
}

// Extends TwoOrgs, whose server, admin login and two organization IDs the tests use through it.
// The constructor's order matters: the shared edge must exist before its local site can be looked
// up.
struct Relays : TwoOrgs {
  // All are IDs except the two tokens, which are kept for the one edge and the one site that the
  // tests act as.
  std::string shared, sharedToken, sharedLocal, theirs, office, officeToken, branch, elsewhere;

  Relays() {
    Reply e = ts.call("POST", "/api/edges",
                      R"({"name":"shared","tunnelAddr":"edge.example.com:51820"})", admin);
    shared = createdID(e);
    // The token is taken from the creation reply and later authenticates the edge's requests.
    sharedToken = std::string(e.json().at("token").as_string());
    // orgIds names just the other organization, which closes this edge to relays of the first one.
    // The shared edge was created without orgIds.
    theirs =
        createdID(ts.call("POST", "/api/edges",
                          boost::json::serialize(object{{"name", "theirs"},
                                                        {"tunnelAddr", "theirs.example.com:51820"},
                                                        {"orgIds", array{other.c_str()}}}),
                          admin));
    // No request here creates the local site; it is found in the state by its Local flag and edge.
    for (const model::Site& s : stateOf(ts).Sites) {
      if (s.Local && s.EdgeID == shared) {
        sharedLocal = s.ID;
      }
    }
    // Created by a direct request because the reply's token is needed; the createSite helper used
    // below yields just the ID.
    Reply o = ts.call("POST", path("/sites"), nameBody("office"), admin);
    office = createdID(o);
    officeToken = std::string(o.json().at("token").as_string());
    branch = createSite(ts, admin, org, "branch");
    elsewhere = createSite(ts, admin, other, "elsewhere");
  }

  // A valid relay body with the given keys replaced.
  std::string body(const object& changes = {}) const {
    // Listen, username and password are left out, so a plain post() gets the default listen
    // address and no login.
    object b{{"siteId", office},          {"edgeId", shared},
             {"sourceIp", "203.0.113.7"}, {"heloName", "mail.example.com"},
             {"ratePerMinute", 60},       {"enabled", true}};
    // Keys can be added or replaced but not removed, so the cases for a missing field send an
    // empty string.
    for (const auto& kv : changes) {
      b[kv.key()] = kv.value();
    }
    return boost::json::serialize(b);
  }
  Reply post(const object& changes = {}) {
    return ts.call("POST", path("/mail-egress"), body(changes), admin);
  }
  // The body starts from the defaults above, not from the stored relay. A put that leaves out the
  // username therefore clears it, and one without listen asks for the default address.
  Reply put(const std::string& id, const object& changes) {
    return ts.call("PUT", path("/mail-egress/" + id), body(changes), admin);
  }
  model::MailEgress stored(const std::string& id) {
    const state st = stateOf(ts);
    const model::MailEgress* r = findIn(st.MailEgress, id);
    // Returned by value, since st ends with this function. An unknown id gives an empty relay, so
    // a check on its fields fails instead of dereferencing null.
    return r == nullptr ? model::MailEgress{} : *r;
  }
  json::Value relayView(const std::string& id) {
    json::Value doc = ts.call("GET", path("/state"), "", admin).json();
    for (const auto& v : doc.at("mailEgress").as_array()) {
      if (v.at("id").as_string() == id) {
        return v;
      }
    }
    // A null value means the organization's state lists no relay with this id.
    return nullptr;
  }
};

TEST(MailEgress, EachRuleAnswersItsMessageAndStoresNothing) {
  Relays r;
  struct Case {
    const char* what;
    // Laid over a valid body, so a case breaks just the rule it names. The two "is checked before"
    // cases break two rules and expect the message of the earlier one.
    object changes;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"no site", {{"siteId", ""}}, kBadSite},
      {"unknown site", {{"siteId", "0000000000ff"}}, kBadSite},
      {"site of another organization", {{"siteId", r.elsewhere}}, kBadSite},
      {"an edge's local site", {{"siteId", r.sharedLocal}}, kBadSite},
      {"site is checked before edge", {{"siteId", ""}, {"edgeId", ""}}, kBadSite},
      {"no edge", {{"edgeId", ""}}, kBadEdge},
      {"edge closed to the organization", {{"edgeId", r.theirs}}, kBadEdge},
      {"listen without port", {{"listen", "127.0.0.1"}}, kBadListen},
      {"listen without host", {{"listen", ":2525"}}, kBadListen},
      {"listen port 0", {{"listen", "127.0.0.1:0"}}, kBadListen},
      {"listen port too big", {{"listen", "127.0.0.1:65536"}}, kBadListen},
      {"listen port with sign", {{"listen", "127.0.0.1:+25"}}, kBadListen},
      {"listen open bracket", {{"listen", "[::1:2525"}}, kBadListen},
      {"listen is checked before source", {{"listen", "x"}, {"sourceIp", ""}}, kBadListen},
      {"no source", {{"sourceIp", ""}}, kBadSource},
      {"source not an address", {{"sourceIp", "mail.example.com"}}, kBadSource},
      {"unspecified IPv4 source", {{"sourceIp", "0.0.0.0"}}, kBadSource},
      {"unspecified IPv6 source", {{"sourceIp", "::"}}, kBadSource},
      {"unspecified mapped source", {{"sourceIp", "::ffff:0.0.0.0"}}, kBadSource},
      {"source with zone", {{"sourceIp", "fe80::1%eth0"}}, kBadSource},
      {"no HELO", {{"heloName", ""}}, kBadHelo},
      {"wildcard HELO", {{"heloName", "*.example.com"}}, kBadHelo},
      {"HELO without dot", {{"heloName", "mail"}}, kBadHelo},
      {"HELO with underscore", {{"heloName", "mail_1.example.com"}}, kBadHelo},
      {"smarthost without port", {{"smarthost", "smtp.example.net"}}, kBadSmarthost},
      {"smarthost port 0", {{"smarthost", "smtp.example.net:0"}}, kBadSmarthost},
      {"negative rate", {{"ratePerMinute", -1}}, kBadRate},
      {"rate too high", {{"ratePerMinute", 6001}}, kBadRate},
      {"user without password", {{"username", "relay"}}, kNoPassword},
      {"wildcard listen without user", {{"listen", "0.0.0.0:2525"}}, kOpenRelay},
      {"IPv6 wildcard listen without user", {{"listen", "[::]:2525"}}, kOpenRelay},
      {"LAN listen without user", {{"listen", "192.168.1.5:25"}}, kOpenRelay},
      {"host name listen without user", {{"listen", "relay.lan:25"}}, kOpenRelay},
  };
  // Taken after the fixture's own changes, so any difference later comes from the refused
  // requests.
  const int64_t version = stateOf(r.ts).Version;
  for (const Case& c : cases) {
    Reply reply = r.post(c.changes);
    EXPECT_EQ(reply.status, 400) << c.what;
    EXPECT_EQ(reply.body, errorBody(c.message)) << c.what;
  }
  // A string where a number belongs fails while the body is decoded, before the field rules run,
  // hence the general message and not kBadRate.
  Reply badType = r.post({{"ratePerMinute", "fast"}});
  EXPECT_EQ(badType.status, 400);
  EXPECT_EQ(badType.body, errorBody("Invalid request body"));
  EXPECT_TRUE(stateOf(r.ts).MailEgress.empty());
  EXPECT_EQ(stateOf(r.ts).Version, version);
  EXPECT_TRUE(auditRows(r.ts, "mailegress.save").empty());
}

TEST(MailEgress, SavedRelayIsNormalisedAndNeverShowsItsPassword) {
  Relays r;
  const int64_t version = stateOf(r.ts).Version;
  Reply created = r.post({{"id", "0000000000ee"},
                          {"orgId", r.other},
                          {"name", "  "},
                          {"listen", ""},
                          {"sourceIp", " ::ffff:203.0.113.7 "},
                          {"heloName", " Mail.Example.COM "},
                          {"smarthost", " smtp.example.net:587 "},
                          {"ratePerMinute", 0}});
  ASSERT_EQ(created.status, 200) << created.body;
  std::string id = createdID(created);
  EXPECT_TRUE(isHex(id, 12));
  EXPECT_NE(id, "0000000000ee");
  json::Value j = created.json();
  EXPECT_FALSE(j.as_object().contains("password"));
  // An empty username is left out of the answer altogether, not sent as "".
  EXPECT_FALSE(j.as_object().contains("username"));
  EXPECT_EQ(j.at("orgId").as_string(), r.org);
  EXPECT_EQ(j.at("name").as_string(), "mail via mail.example.com");
  EXPECT_EQ(j.at("listen").as_string(), "127.0.0.1:2525");
  EXPECT_EQ(j.at("sourceIp").as_string(), "203.0.113.7");
  EXPECT_EQ(j.at("heloName").as_string(), "mail.example.com");
  EXPECT_EQ(j.at("smarthost").as_string(), "smtp.example.net:587");
  EXPECT_EQ(j.at("ratePerMinute").as_int64(), 0);
  EXPECT_EQ(r.stored(id).OrgID, r.org);
  EXPECT_GT(stateOf(r.ts).Version, version);
  EXPECT_EQ(auditRows(r.ts, "mailegress.save"),
            (std::vector<AuditRow>{
                {r.org, "admin@example.com", "mailegress.save", "mail via mail.example.com"}}));

  // Loopback listeners need no password; any other listener does, and then is accepted.
  struct Listen {
    const char* listen;
    object extra;
  };
  const std::vector<Listen> accepted = {
      {"localhost:2526", {}},
      {"LocalHost:2527", {}},
      {"127.8.9.10:25", {}},
      {"[::1]:2528", {}},
      {"0.0.0.0:2525", {{"username", "relay"}, {"password", "s3cret"}}},
  };
  for (const Listen& l : accepted) {
    object changes = l.extra;
    changes["listen"] = l.listen;
    Reply reply = r.post(changes);
    EXPECT_EQ(reply.status, 200) << l.listen << ": " << reply.body;
    EXPECT_FALSE(reply.json().as_object().contains("password")) << l.listen;
  }
  // Port 2600 avoids the default address, which the first relay on this site already holds. The
  // source is rewritten in its short lowercase form, 2001:db8::1.
  Reply v6 = r.post(
      {{"listen", "127.0.0.1:2600"}, {"sourceIp", "2001:DB8:0::0:1"}, {"name", " Outbound "}});
  EXPECT_EQ(v6.json().at("sourceIp").as_string(), "2001:db8::1");
  EXPECT_EQ(v6.json().at("name").as_string(), "Outbound");
}

TEST(MailEgress, ListenAddressIsUniquePerSite) {
  Relays r;
  std::string first = createdID(r.post({{"listen", ""}}));
  ASSERT_FALSE(first.empty());
  Reply again = r.post({{"listen", " 127.0.0.1:2525 "}});
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body,
            errorBody("Another mail egress on that site already listens on 127.0.0.1:2525"));
  EXPECT_EQ(r.post({{"siteId", r.branch}}).status, 200) << "the same address on another site";
  EXPECT_EQ(r.put(first, {{"ratePerMinute", 10}}).status, 200) << "an edit keeps its own address";
  std::string second = createdID(r.post({{"listen", "127.0.0.1:2526"}}));
  // The same rule applies when an edit moves a relay onto an address in use.
  Reply moved = r.put(second, {{"listen", "127.0.0.1:2525"}});
  EXPECT_EQ(moved.status, 400);
  EXPECT_EQ(moved.body,
            errorBody("Another mail egress on that site already listens on 127.0.0.1:2525"));
}

TEST(MailEgress, EditsReplaceTheRelayAndKeepThePasswordOnlyForTheSameUser) {
  Relays r;
  std::string id = createdID(r.post({{"username", "relay"}, {"password", "first secret"}}));
  ASSERT_FALSE(id.empty());

  // No password is sent, and the username is unchanged, so the stored one stays. The id in the
  // body loses to the one in the path.
  Reply kept = r.put(id, {{"username", "relay"}, {"ratePerMinute", 5}, {"id", "0000000000ee"}});
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(kept.json().at("id").as_string(), id);
  EXPECT_FALSE(kept.json().as_object().contains("password"));
  EXPECT_EQ(r.stored(id).Password, "first secret");
  EXPECT_EQ(r.stored(id).RatePerMinute, 5);

  // The stored password belongs to the user "relay" and isn't carried over to another name.
  Reply renamed = r.put(id, {{"username", "other"}});
  EXPECT_EQ(renamed.status, 400);
  EXPECT_EQ(renamed.body, errorBody(kNoPassword));

  EXPECT_EQ(r.put(id, {{"username", "other"}, {"password", "second"}}).status, 200);
  EXPECT_EQ(r.stored(id).Password, "second");
  EXPECT_EQ(r.put(id, {}).status, 200) << "no user: the password goes too";
  EXPECT_EQ(r.stored(id).Password, "");
  EXPECT_EQ(r.stored(id).Username, "");
  // One creation and three accepted edits; the refused change of user leaves no row.
  EXPECT_EQ(auditRows(r.ts, "mailegress.save").size(), 4u);

  std::string theirs;
  changeState(r.ts, [&](state& st) {
    // Copies the existing relay into the other organization directly in the state, so the only
    // thing wrong with it is its owner.
    model::MailEgress relay = st.MailEgress.front();
    relay.ID = theirs = "0000000000dd";
    relay.OrgID = r.other;
    st.MailEgress.push_back(relay);
  });
  // A relay of another organization gets the same 404 as an unknown id, so the reply doesn't
  // reveal that it exists.
  for (const std::string& missing : {std::string("0000000000ff"), theirs}) {
    Reply reply = r.put(missing, {});
    EXPECT_EQ(reply.status, 404) << missing;
    EXPECT_EQ(reply.body, errorBody("No such mail egress")) << missing;
  }
  EXPECT_EQ(r.stored(theirs).OrgID, r.other);
}

TEST(MailEgress, DeleteRemovesTheRelayWithWhatItsAgentsReported) {
  Relays r;
  std::string id = createdID(r.post({{"name", "outbound"}}));
  changeState(r.ts, [&](state& st) {
    model::MailEgress relay = st.MailEgress.front();
    relay.ID = "0000000000dd";
    relay.OrgID = r.other;
    st.MailEgress.push_back(relay);
  });
  // Reads both traces agents leave for the relay: the error from the site's report and the mail
  // check from the edge's.
  auto reported = [&] {
    return readPresence(r.ts, [&](const AgentPresence& p) {
      return std::pair{p.relayError(id).has_value(), p.mailCheck(id).has_value()};
    });
  };
  // The body comes out as {"mailEgress":{"<id>":"down"}}, sent with the token of the site the
  // relay runs on.
  ASSERT_EQ(r.ts.call("POST", "/site/report", R"({"mailEgress":{")" + id + R"(":"down"}})",
                      bearerOf(r.officeToken))
                .status,
            200);
  // An empty check object is enough for the entry to exist, which is what reported() looks at.
  ASSERT_EQ(r.ts.call("POST", "/edge/report", R"({"mailChecks":{")" + id + R"(":{}}})",
                      bearerOf(r.sharedToken))
                .status,
            200);
  // Without this precondition the closing check for false, false would pass even if no report had
  // been stored.
  ASSERT_EQ(reported(), std::pair(true, true));
  for (const char* missing : {"0000000000ff", "0000000000dd"}) {
    Reply reply = r.ts.call("DELETE", r.path("/mail-egress/") + missing, "", r.admin);
    EXPECT_EQ(reply.status, 404) << missing;
    EXPECT_EQ(reply.body, errorBody("No such mail egress")) << missing;
  }
  // Read after the refused deletions, so the rise checked below belongs to the successful one.
  const int64_t version = stateOf(r.ts).Version;
  Reply gone = r.ts.call("DELETE", r.path("/mail-egress/" + id), "", r.admin);
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, kOKBody);
  EXPECT_EQ(findIn(stateOf(r.ts).MailEgress, id), nullptr);
  // The other organization's relay must survive both the refused attempt on it and the deletion
  // beside it.
  EXPECT_NE(findIn(stateOf(r.ts).MailEgress, "0000000000dd"), nullptr);
  EXPECT_GT(stateOf(r.ts).Version, version);
  EXPECT_EQ(reported(), std::pair(false, false));
  EXPECT_EQ(auditRows(r.ts, "mailegress.delete"),
            (std::vector<AuditRow>{{r.org, "admin@example.com", "mailegress.delete", "outbound"}}));
}

TEST(MailEgress, PasswordIsSealedOnDiskAndOpenAfterRestart) {
  Relays r;
  const std::string password = "relay-password-in-the-clear";
  std::string id = createdID(r.post({{"username", "relay"}, {"password", password}}));
  ASSERT_FALSE(id.empty());
  {
    // The block closes this second connection to the database before the server restarts.
    sqlite::Conn disk = openDisk(r.ts.dir());
    auto row = rowData(disk, "mailegress", id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->find(password), std::string::npos) << *row;
    // Finding the key shows that the clear text is missing because it was sealed, not because the
    // field was dropped.
    EXPECT_NE(row->find("\"password\""), std::string::npos) << "stored, sealed";
  }
  r.ts.restart();
  // After the restart the password has to come from disk, so equality shows the sealed value can
  // be opened again.
  EXPECT_EQ(r.stored(id).Password, password);
  EXPECT_TRUE(r.relayView(id).at("passwordSet").as_bool());
}

// The edge carries the relay's sending side with the organization's DKIM signers; the site
// its listening side with the password in plain text, and the edge among those it reaches.
TEST(MailEgress, AgentsReceiveTheirHalvesOfEnabledRelaysOnly) {
  Relays r;
  changeState(r.ts, [&](state& st) {
    // One signer for each organization; only k1 may appear in the policies below.
    st.DKIM.push_back(dkimKey("k1", r.org, "example.com", "s1"));
    st.DKIM.push_back(dkimKey("k2", r.other, "example.org", "s2"));
  });
  // The listen address isn't loopback, so the username and password are required for this relay to
  // be accepted.
  std::string id = createdID(r.post({{"listen", "10.0.0.2:2525"},
                                     {"username", "relay"},
                                     {"password", "pw"},
                                     {"smarthost", "smtp.example.net:587"},
                                     {"requireTls", true}}));
  ASSERT_FALSE(id.empty());
  // Uses the same edge from another site: the edge's document must list this relay, the office's
  // must not.
  std::string onBranch = createdID(r.post({{"siteId", r.branch}}));

  Reply edgeDoc = agentDocument(r.ts, "/edge/config", r.sharedToken);
  ASSERT_EQ(edgeDoc.status, 200);
  model::EdgeConfig edge;
  ASSERT_TRUE(json::decode(edgeDoc.body, edge));
  // Asserted before indexing. The relays are expected in the order they were created.
  ASSERT_EQ(edge.MailEgress.size(), 2u);
  const model::MailPolicy& p = edge.MailEgress[0];
  EXPECT_EQ(p.ID, id);
  EXPECT_EQ(p.SiteID, r.office);
  EXPECT_EQ(p.SourceIP, "203.0.113.7");
  EXPECT_EQ(p.HeloName, "mail.example.com");
  EXPECT_EQ(p.Smarthost, "smtp.example.net:587");
  EXPECT_TRUE(p.RequireTLS);
  EXPECT_EQ(p.RatePerMinute, 60);
  ASSERT_EQ(p.DKIM.size(), 1u);
  // Comparing the encoded forms checks the signer's encoded fields together, so an unexpected
  // extra value fails too.
  EXPECT_EQ(json::encode(p.DKIM[0]), json::encode(model::DKIMSigner{.KeyID = "k1",
                                                                    .Domain = "example.com",
                                                                    .Selector = "s1",
                                                                    .PrivateKey = "PRIVATE-k1",
                                                                    .PublicKey = "PUBLIC-k1"}));
  EXPECT_EQ(edge.MailEgress[1].ID, onBranch);

  Reply siteDoc = agentDocument(r.ts, "/site/config", r.officeToken);
  ASSERT_EQ(siteDoc.status, 200);
  model::SiteConfig site;
  ASSERT_TRUE(json::decode(siteDoc.body, site));
  ASSERT_EQ(site.MailEgress.size(), 1u) << "not the relay of the other site";
  EXPECT_EQ(json::encode(site.MailEgress[0]),
            json::encode(model::MailSpec{.ID = id,
                                         .EdgeID = r.shared,
                                         .Listen = "10.0.0.2:2525",
                                         .Username = "relay",
                                         .Password = "pw"}));
  // Nothing else in this setup leads the office to the edge, so the entry is there because of the
  // relay.
  ASSERT_EQ(site.Edges.size(), 1u);
  EXPECT_EQ(site.Edges[0].ID, r.shared);
  EXPECT_EQ(site.Edges[0].Endpoint, "edge.example.com:51820");

  // Paused: gone from both documents, and the site no longer reaches the edge for it.
  ASSERT_EQ(
      r.put(id, {{"listen", "10.0.0.2:2525"}, {"username", "relay"}, {"enabled", false}}).status,
      200);
  // The pausing request repeated the username, as leaving it out would have cleared the login. The
  // new document is decoded into the same object, so the count of 1 also depends on the old list
  // being replaced.
  ASSERT_TRUE(json::decode(agentDocument(r.ts, "/edge/config", r.sharedToken).body, edge));
  ASSERT_EQ(edge.MailEgress.size(), 1u);
  EXPECT_EQ(edge.MailEgress[0].ID, onBranch);
  ASSERT_TRUE(json::decode(agentDocument(r.ts, "/site/config", r.officeToken).body, site));
  EXPECT_TRUE(site.MailEgress.empty());
  // With its one relay paused, the site has no reason left to reach the edge.
  EXPECT_TRUE(site.Edges.empty());
  EXPECT_EQ(r.stored(id).Password, "pw") << "pausing keeps the password";
}

// The stand-in agents follow their long polls: the relay reaches both, the site reports its
// relay's state, an edit forgets it until the next report, and a pause empties the documents.
TEST(MailEgress, StandInAgentsFollowTheRelayAndTheSitesReportIsShown) {
  Relays r;
  std::string id = createdID(r.post({{"username", "relay"}, {"password", "pw"}}));
  ASSERT_FALSE(id.empty());
  // The token alone decides which edge or site the agent acts as; the server address is the same
  // for both.
  auto agentWith = [&](const std::string& token) {
    standins::AgentOptions o;
    o.server = r.ts.url("");
    o.token = token;
    return o;
  };
  // A factory, because the test stops its first site agent and later needs a new one with the same
  // token.
  auto siteAgent = [&] {
    standins::SiteAgentOptions o;
    o.agent = agentWith(r.officeToken);
    return std::make_unique<standins::SiteAgent>(o);
  };
  standins::EdgeAgentOptions edgeOptions;
  edgeOptions.agent = agentWith(r.sharedToken);
  standins::EdgeAgent edge(edgeOptions);
  auto site = siteAgent();
  edge.start();
  site->start();
  // The relay was saved before this is read, so an agent that has reached this version has seen
  // it.
  int64_t version = stateOf(r.ts).Version;
  ASSERT_TRUE(edge.loop().waitVersion(version, 5s)) << edge.loop().lastError();
  // The site is waited for until it has reported, not just fetched its document, because the
  // status checked below comes from that report.
  ASSERT_TRUE(site->loop().waitReported(version, 5s)) << site->loop().lastError();
  ASSERT_EQ(edge.config().MailEgress.size(), 1u);
  EXPECT_EQ(edge.config().MailEgress[0].ID, id);
  ASSERT_EQ(site->config().MailEgress.size(), 1u);
  EXPECT_EQ(site->config().MailEgress[0].Password, "pw");

  json::Value view = r.relayView(id);
  EXPECT_TRUE(view.at("statusKnown").as_bool());
  EXPECT_EQ(view.at("status").as_string(), "the stand-in site runs no mail relays");
  EXPECT_FALSE(view.as_object().contains("password"));
  EXPECT_TRUE(view.at("passwordSet").as_bool());

  // Stopped before the edit; a running agent would pick up the new version and report again,
  // perhaps before the forgotten status could be checked.
  site->stop();
  ASSERT_EQ(r.put(id, {{"username", "relay"}, {"ratePerMinute", 1}}).status, 200);
  view = r.relayView(id);
  EXPECT_FALSE(view.at("statusKnown").as_bool()) << "an edit forgets the last report";
  EXPECT_EQ(view.at("status").as_string(), "");

  ASSERT_EQ(r.put(id, {{"username", "relay"}, {"enabled", false}}).status, 200);
  // Read after the pause, so the waits below can't be met by a document that still holds the
  // relay.
  version = stateOf(r.ts).Version;
  ASSERT_TRUE(edge.loop().waitVersion(version, 5s)) << edge.loop().lastError();
  EXPECT_TRUE(edge.config().MailEgress.empty());
  site = siteAgent();
  site->start();
  // Once this wait succeeds a report has been made, so the unknown status below means the paused
  // relay wasn't in it, not that the report is still to come.
  ASSERT_TRUE(site->loop().waitReported(version, 5s)) << site->loop().lastError();
  EXPECT_TRUE(site->config().MailEgress.empty());
  EXPECT_FALSE(r.relayView(id).at("statusKnown").as_bool()) << "a paused relay is not reported";
}

}  // namespace
}  // namespace lf::test
