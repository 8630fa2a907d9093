// Domains through the API: adding with its syntax, edge and ownership rules, deleting, and the
// DNS check against the system resolver (a name from the hosts file) and against a stand-in
// resolver for a name that must not resolve.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/serialize.hpp>

#include "api/fixtures.hpp"
#include "server/network/domains.hpp"

namespace lf::test {
namespace {

// Drives the domain routes of a test server: adding, deleting and the DNS check. Fixture sends
// each request as the administrator, for either of two organizations, and can also write a domain
// straight into the state to get around the rules of the add route. Results are checked in the
// reply and in the stored state, and again after a restart where a change has to be saved. The
// last test swaps in its own resolver, which has to go into the options before the server is made.
const std::string kBadName = "Enter a domain like example.com";
const std::string kTaken = "That domain (or a parent/child of it) belongs to another organization";

// All four keys are always sent, so an empty edgeId or ip means the domain has none. The fixed
// note lets the add test see that the field is carried through.
std::string domainBody(const std::string& name, const std::string& edgeID = "",
                       const std::string& ip = "") {
  return boost::json::serialize(
      boost::json::object{{"name", name}, {"edgeId", edgeID}, {"ip", ip}, {"note", "n"}});
}

// No constructor is declared, which keeps this an aggregate. The last test depends on that to hand
// its own TestServer to the base with nested braces.
struct Fixture : TwoOrgs {
  Reply add(const std::string& body, const std::string& orgID = "") {
    return ts.call("POST", path("/domains", orgID), body, admin);
  }
  Reply check(const std::string& id, const std::string& orgID = "") {
    return ts.call("POST", path("/domains/" + id + "/check", orgID), "", admin);
  }
  // A domain put straight into the store, for names the add route would refuse.
  std::string insert(const std::string& name, const std::string& edgeID, const std::string& ip) {
    // Numbered by the domains already stored, so ids stay distinct while nothing is deleted. The
    // overlap rule is skipped too, which lets the check test hold localhost several times at once.
    std::string id = "dom" + std::to_string(stateOf(ts).Domains.size());
    changeState(ts, [&](state& st) { st.Domains.push_back({id, org, name, edgeID, ip, ""}); });
    return id;
  }
};

// Puts the owner before each name and keeps the stored order, so one comparison shows who holds
// what and that nothing else was added.
std::vector<std::string> namesOf(const state& st) {
  std::vector<std::string> names;
  for (const model::Domain& d : st.Domains) {
    names.push_back(d.OrgID + ":" + d.Name);
  }
  return names;
}

TEST(Domains, AddStoresTheNameTrimmedInLowerCaseWithoutAVersionBump) {
  Fixture f;
  // Taken before the add, because a domain alone must leave the state's Version as it was. An
  // edge, by contrast, raises it.
  int64_t version = stateOf(f.ts).Version;
  Reply r = f.add(domainBody("  Example.COM ", "", "203.0.113.5"));
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value dJSON = r.json();
  const auto& d = dJSON.as_object();
  EXPECT_EQ(d.at("name").as_string(), "example.com");
  EXPECT_EQ(d.at("orgId").as_string(), f.org);
  EXPECT_EQ(d.at("ip").as_string(), "203.0.113.5");
  EXPECT_EQ(d.at("note").as_string(), "n");
  EXPECT_EQ(d.at("id").as_string().size(), 12u);

  state st = stateOf(f.ts);
  ASSERT_EQ(st.Domains.size(), 1u);
  EXPECT_EQ(st.Domains[0].Name, "example.com");
  EXPECT_EQ(st.Version, version);
  // Loads the state again from storage, so a domain held only in memory would be missing here.
  f.ts.restart();
  EXPECT_EQ(stateOf(f.ts).Domains.size(), 1u) << "the domain was not saved";
  EXPECT_EQ(
      auditRows(f.ts, "domain.add"),
      (std::vector<AuditRow>{{f.org, std::string(kAdminEmail), "domain.add", "example.com"}}));
}

TEST(Domains, AddRefusesBadNamesForeignEdgesAndOverlaps) {
  Fixture f;
  Reply edge = f.ts.call(
      "POST", "/api/edges",
      R"({"name":"theirs","tunnelAddr":"e.example.com:1","orgIds":[")" + f.other + R"("]})",
      f.admin);
  ASSERT_EQ(edge.status, 200) << edge.body;
  std::string theirEdge(edge.json().at("id").as_string());
  // The other organization gets a parent name and a child name, so the overlap rule is tried in
  // both directions: APP.owned.org lies below owned.org, and parent.org lies above app.parent.org.
  ASSERT_EQ(f.add(domainBody("owned.org"), f.other).status, 200);
  ASSERT_EQ(f.add(domainBody("app.parent.org"), f.other).status, 200);
  ASSERT_EQ(f.add(domainBody("mine.org")).status, 200);

  struct Case {
    std::string body;
    std::string message;  // empty when accepted
  };
  // The cases share one store, so an accepted name stays for those after it. An edge limited to
  // the other organization gets the same message as an unknown id. otherowned.org ends in the
  // letters of owned.org but without a dot before them, so a plain suffix comparison would refuse
  // it. A name below the organization's own domain is allowed.
  const std::vector<Case> cases = {
      {domainBody("*.mine2.org"), kBadName},
      {domainBody("com"), kBadName},
      {domainBody("exa_mple.com"), kBadName},
      {domainBody("a..b.com"), kBadName},
      {domainBody(""), kBadName},
      {domainBody("new.org", "0000000000ff"), "Choose an edge"},
      {domainBody("new.org", theirEdge), "Choose an edge"},
      {domainBody("owned.org"), kTaken},
      {domainBody("APP.owned.org"), kTaken},
      {domainBody("parent.org"), kTaken},
      {domainBody("mine.org"), "You already added that domain"},
      {domainBody("otherowned.org"), ""},
      {domainBody("sub.mine.org"), ""},
  };
  for (const Case& c : cases) {
    Reply r = f.add(c.body);
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 200) << c.body << ": " << r.body;
    } else {
      EXPECT_EQ(r.status, 400) << c.body;
      EXPECT_EQ(r.body, errorBody(c.message)) << c.body;
    }
  }
  const std::string& me = f.org;
  const std::string& them = f.other;
  EXPECT_EQ(
      namesOf(stateOf(f.ts)),
      (std::vector<std::string>{them + ":owned.org", them + ":app.parent.org", me + ":mine.org",
                                me + ":otherowned.org", me + ":sub.mine.org"}));
}

TEST(Domains, DeleteRemovesOnlyTheOrganizationsOwnDomain) {
  Fixture f;
  std::string mine(f.add(domainBody("mine.org")).json().at("id").as_string());
  std::string theirs(f.add(domainBody("theirs.org"), f.other).json().at("id").as_string());
  int64_t version = stateOf(f.ts).Version;
  // The foreign and the unknown id come first, and both are answered with 200 like a real delete.
  // Only the stored state shows that the foreign domain was left in place.
  for (const std::string& id : {theirs, std::string("0000000000ff"), mine}) {
    Reply r = f.ts.call("DELETE", "/api/orgs/" + f.org + "/domains/" + id, "", f.admin);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kOKBody);
  }
  state st = stateOf(f.ts);
  ASSERT_EQ(st.Domains.size(), 1u);
  EXPECT_EQ(st.Domains[0].ID, theirs);
  EXPECT_EQ(st.Version, version);
  f.ts.restart();
  EXPECT_EQ(stateOf(f.ts).Domains.size(), 1u) << "the deletion was not saved";
}

// "localhost" comes from the hosts file, so the system resolver answers it without any query
// leaving the machine.
TEST(Domains, CheckComparesTheSystemResolverWithTheExpectedAddresses) {
  Fixture f;
  Reply edge =
      f.ts.call("POST", "/api/edges", R"({"name":"e","tunnelAddr":"e.example.com:1"})", f.admin);
  ASSERT_EQ(edge.status, 200) << edge.body;
  std::string edgeID(edge.json().at("id").as_string());
  Reply reported = f.ts.call("POST", "/edge/report", R"({"ips":["192.0.2.1","127.0.0.1"]})",
                             bearerOf(std::string(edge.json().at("token").as_string())));
  ASSERT_EQ(reported.status, 200) << reported.body;

  struct Case {
    std::string what, edgeID, ip;
    bool matches;
  };
  // A match needs an expected address, either the domain's own or one its edge reported. With no
  // address at all, or with an edge id that no longer exists, the answer is false and still not an
  // error.
  const std::vector<Case> cases = {
      {"by its own address", "", "127.0.0.1", true},
      {"by its edge's addresses", edgeID, "", true},
      {"by an address it does not have", "", "192.0.2.7", false},
      {"with nothing to point to", "", "", false},
      {"with a removed edge", "0000000000ff", "", false},
  };
  for (const Case& c : cases) {
    Reply r = f.check(f.insert("localhost", c.edgeID, c.ip));
    ASSERT_EQ(r.status, 200) << c.what << ": " << r.body;
    json::Value bodyJSON = r.json();
    const auto& body = bodyJSON.as_object();
    EXPECT_FALSE(body.contains("error")) << c.what;
    std::vector<std::string> resolved;
    for (const auto& a : body.at("resolved").as_array()) {
      resolved.emplace_back(a.as_string());
    }
    EXPECT_TRUE(std::is_sorted(resolved.begin(), resolved.end())) << c.what;
    // Looks for the address anywhere in the list, because a hosts file may also give localhost an
    // IPv6 address.
    EXPECT_NE(std::find(resolved.begin(), resolved.end(), "127.0.0.1"), resolved.end()) << c.what;
    EXPECT_EQ(body.at("matches").as_bool(), c.matches) << c.what;
  }
}

TEST(Domains, CheckOfANameThatDoesNotResolve) {
  // Names under .invalid never resolve, but the machine's resolver would still ask its name
  // server; the stand-in answers as the system resolver does for a missing name.
  Options o = TestServer::testOptions();
  o.Resolve = [](const std::string& name) -> Result<std::vector<std::string>> {
    if (name.ends_with(".invalid")) {
      // The failure text names the lookup, yet the reply expected below says only "no DNS record
      // found", so the route puts its own wording in place of the resolver's.
      return fail("lookup " + name + ": Name or service not known");
    }
    return systemResolve(name);
  };
  Fixture f{{TestServer(std::move(o))}};
  Reply r = f.check(f.insert("nowhere.invalid", "", "127.0.0.1"));
  EXPECT_EQ(r.status, 200);
  // A failed lookup is a result of the check, not a failed request: status 200, an empty list and
  // no match.
  EXPECT_EQ(r.body, R"({"resolved":[],"matches":false,"error":"no DNS record found"})"
                    "\n");

  EXPECT_EQ(f.check("0000000000ff").body, errorBody("No such domain"));
  std::string theirs(f.add(domainBody("theirs.org"), f.other).json().at("id").as_string());
  // A domain of the other organization gets the same answer as an id that does not exist.
  EXPECT_EQ(f.check(theirs).body, errorBody("No such domain"));
}

}  // namespace
}  // namespace lf::test
