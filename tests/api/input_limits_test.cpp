// Names, free texts and lists that a person would never type at that size: every route that
// stores one refuses it with a 400 naming the field and its limit, and stores nothing.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "api/dbfile.hpp"
#include "api/fixtures.hpp"
#include "server/http/input_limits.hpp"

namespace lf::test {
namespace {

using boost::json::array;
using boost::json::object;

// At 101 characters this is one over the limit of 100. It is plain ASCII, so bytes and characters
// count the same here; the last test covers the case where they differ.
const std::string kLongName(101, 'n');

array items(size_t n, const std::string& prefix) {
  array out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(boost::json::value(prefix + std::to_string(i) + "@example.com"));
  }
  return out;
}

// A valid mapping body in which each key of changes replaces the default as a whole. Nested values
// are not merged: passing "targets" drops the default target. Keys without a default, such as
// "auth", are added.
object mapping(object changes) {
  object m{{"name", "web"},
           {"proto", "https"},
           {"edgeId", "e1"},
           {"port", 443},
           {"enabled", true},
           {"hostname", "app.example.com"},
           {"targets", array{object{{"siteId", "s1"}, {"host", "127.0.0.1"}, {"port", 8080}}}}};
  for (const auto& kv : changes) {
    m[kv.key()] = kv.value();
  }
  return m;
}

// One refused request. The what field only labels failures, while message must match the server's
// error text exactly.
struct Case {
  std::string what, method, path;
  object body;
  std::string message;
};

// Needs the live fixture, because the paths contain its organization. The mapping bodies name edge
// e1 and site s1, so the caller adds an edge and a site first.
std::vector<Case> cases(const TwoOrgs& f) {
  const std::string tooLongName = "Name can be at most 100 characters";
  const object longName{{"name", kLongName}};
  // 1001 targets on ports 8000 to 9000: all are valid, distinct ports, so only the number of
  // targets is out of bounds.
  array manyTargets;
  for (int i = 0; i < 1001; ++i) {
    manyTargets.push_back(object{{"siteId", "s1"}, {"host", "127.0.0.1"}, {"port", 8000 + i}});
  }
  // Each row breaks one limit. The mapping name is built from kHostnameChars but its message
  // spells out 253, so changing that constant means changing the text too. The entry with two
  // addresses is 1500 + 1 + 1500 = 3001 characters: each address alone would fit in 2000, so the
  // limit applies to the entry as sent, before any split at the comma. The invited account's token
  // matches no invitation, yet 400 is expected instead of 404, so the name is checked before the
  // token is looked up.
  return {
      {"organization", "POST", "/api/orgs", longName, tooLongName},
      {"organization rename", "PUT", f.path(""), longName, tooLongName},
      {"role", "POST", f.path("/roles"), longName, tooLongName},
      {"organization key", "POST", f.path("/apikeys"), longName, tooLongName},
      {"server key", "POST", "/api/admin/apikeys", longName, tooLongName},
      {"site", "POST", f.path("/sites"), longName, tooLongName},
      {"edge", "POST", "/api/edges",
       object{{"name", kLongName}, {"tunnelAddr", "edge.example.com:51820"}}, tooLongName},
      {"edge organizations", "POST", "/api/edges",
       object{{"name", "edge"},
              {"tunnelAddr", "edge.example.com:51820"},
              {"orgIds", items(1001, "o")}},
       "OrgIds can have at most 1000 entries"},
      {"mapping", "POST", f.path("/mappings"),
       mapping({{"name", std::string(limits::kHostnameChars + 1, 'm')}}),
       "Name can be at most 253 characters"},
      {"mapping targets", "POST", f.path("/mappings"), mapping({{"targets", manyTargets}}),
       "Targets can have at most 1000 entries"},
      {"mapping addresses", "POST", f.path("/mappings"),
       mapping({{"auth", object{{"email", true}, {"allowedMails", items(1001, "v")}}}}),
       "AllowedMails can have at most 1000 entries"},
      {"mapping addresses in one entry", "POST", f.path("/mappings"),
       mapping(
           {{"auth", object{{"email", true},
                            {"allowedMails", array{boost::json::value(std::string(1500, 'a') + "," +
                                                                      std::string(1500, 'b'))}}}}}),
       "Each entry of allowedMails can be at most 2000 characters"},
      {"mail relay", "POST", f.path("/mail-egress"), longName, tooLongName},
      {"organization channel", "POST", f.path("/alerts/channels"),
       object{{"name", kLongName}, {"kind", "email"}, {"target", "ops@example.com"}}, tooLongName},
      {"server channel", "POST", "/api/admin/alerts/channels",
       object{{"name", kLongName}, {"kind", "email"}, {"target", "ops@example.com"}}, tooLongName},
      {"account name", "PUT", "/api/me", longName, tooLongName},
      {"new account", "POST", "/api/admin/users",
       object{{"email", "new@example.com"}, {"name", kLongName}, {"password", "long-password-1"}},
       tooLongName},
      {"identity provider", "POST", "/api/admin/idps",
       object{{"name", kLongName}, {"issuer", "https://idp.example.com"}, {"clientId", "c"}},
       tooLongName},
      {"identity provider domains", "POST", "/api/admin/idps",
       object{{"name", "idp"},
              {"issuer", "https://idp.example.com"},
              {"clientId", "c"},
              {"allowedDomains", items(1001, "d")}},
       "AllowedDomains can have at most 1000 entries"},
      {"exposure", "POST", f.path("/expose"), object{{"proto", "http"}, {"name", kLongName}},
       tooLongName},
      {"server settings", "PUT", "/api/admin/settings",
       object{{"acmeEmail", std::string(2001, 'a')}}, "AcmeEmail can be at most 2000 characters"},
      {"invited account", "POST", "/api/invites/accept",
       object{{"token", "t"}, {"name", kLongName}, {"password", "long-password-1"}}, tooLongName},
  };
}

// Every stored record, as kind, id and data.
std::vector<std::string> entities(TestServer& ts) {
  // Reads the server's database directly, so the result does not depend on what the API chooses to
  // show. The fixed order lets two snapshots be compared as plain vectors.
  auto disk = openDisk(ts.dir());
  return column(disk, "SELECT kind || ' ' || id || ' ' || data FROM entities ORDER BY kind, id");
}

TEST(InputLimits, OversizeNamesTextsAndListsAreRefusedAndNothingIsStored) {
  TwoOrgs f;
  addEdgeSiteAndDomain(f.ts, f.org);
  for (const Case& c : cases(f)) {
    // Taken anew for each case, so a request that does store something fails its own case and not
    // the ones after it.
    std::vector<std::string> before = entities(f.ts);
    Reply r = f.ts.call(c.method, c.path, boost::json::serialize(c.body), f.admin);
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(r.body, errorBody(c.message)) << c.what;
    // The snapshots include each record's data, so this also catches a refused rename that changed
    // an existing record without adding one.
    EXPECT_EQ(entities(f.ts), before) << c.what;
  }
}

// The limit counts characters, not bytes: 99 letters plus a two-byte "é" are exactly 100
// characters, and a check on the byte length of 101 would refuse the name.
TEST(InputLimits, NamesAtTheLimitAreKept) {
  TwoOrgs f;
  std::string name = std::string(99, 'n') + "é";  // 100 characters, 101 bytes
  std::string id = createdID(f.ts.call("POST", f.path("/sites"), nameBody(name), f.admin));
  ASSERT_FALSE(id.empty());
  state st = stateOf(f.ts);
  const model::Site* site = findIn(st.Sites, id);
  ASSERT_NE(site, nullptr);
  EXPECT_EQ(site->Name, name);
}

}  // namespace
}  // namespace lf::test
