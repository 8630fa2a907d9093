// Share links over the real server: the link answered once with its token while only the
// token's hash is stored, the listing without hashes, hours and use limits as sent and the
// ones refused, the mappings that cannot have links, and deletion signing everyone out of the
// mapping, within the caller's organization only.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <regex>

#include "api/fixtures.hpp"
#include "base/crypto.hpp"

namespace lf::test {
namespace {

using namespace std::chrono_literals;

model::Mapping webMapping(const std::string& id, const std::string& org, const std::string& proto,
                          int64_t port, const std::string& hostname, bool password = true) {
  model::Mapping m;
  m.ID = id;
  m.OrgID = org;
  m.Name = "Wiki " + id;
  m.Proto = proto;
  m.EdgeID = "e1";
  m.Port = port;
  m.Hostname = hostname;
  m.Enabled = true;
  m.Auth.Password = password;
  return m;
}

struct Shares : ::testing::Test, TwoOrgs {
  Shares() {
    changeState(ts, [&](state& st) {
      st.Mappings = {webMapping("m1", org, "https", 443, "app.example.com"),
                     webMapping("m2", other, "https", 443, "other.example.com")};
    });
  }
  std::string sharesPath(const std::string& mapping, const std::string& orgID = "") const {
    return path("/mappings/" + mapping + "/shares", orgID);
  }
  Reply create(const std::string& mapping, const std::string& body, const std::string& orgID = "") {
    return ts.call("POST", sharesPath(mapping, orgID), body, admin);
  }
  // The token of the link a create answered with, checked against the expected start.
  std::string tokenOf(const Reply& r, const std::string& start) {
    EXPECT_EQ(r.status, 200) << r.body;
    std::string url = r.status == 200 ? std::string(r.json().at("url").as_string()) : "";
    std::smatch m;
    EXPECT_TRUE(std::regex_match(
        url, m,
        std::regex(std::regex_replace(start, std::regex(R"([.?/])"), R"(\$&)") + "([0-9a-f]{40})")))
        << url;
    return m.size() > 1 ? m[1].str() : "";
  }
};

TEST_F(Shares, TheLinkCarriesTheTokenOnceAndOnlyItsHashIsStored) {
  struct Case {
    std::string proto;
    int64_t port;
    std::string start;
  };
  const Case cases[] = {
      {"https", 443, "https://app.example.com/?lf_share="},
      {"https", 8443, "https://app.example.com:8443/?lf_share="},
      {"http", 80, "http://app.example.com/?lf_share="},
      {"http", 8080, "http://app.example.com:8080/?lf_share="},
  };
  for (const Case& c : cases) {
    changeState(ts, [&](state& st) {
      st.Mappings.at(0) = webMapping("m1", org, c.proto, c.port, "app.example.com");
      st.Shares.clear();
    });
    const int64_t version = stateOf(ts).Version;
    Time before = Time::now();
    std::string token =
        tokenOf(create("m1", R"({"name":"  guests ","hours":24,"maxUses":3})"), c.start);
    state st = stateOf(ts);
    EXPECT_EQ(st.Version, version) << "the edges never see share links";
    ASSERT_EQ(st.Shares.size(), 1u) << c.start;
    const ShareLink& link = st.Shares[0];
    EXPECT_TRUE(isHex(link.ID, 12));
    EXPECT_EQ(link.MappingID, "m1");
    EXPECT_EQ(link.OrgID, org);
    EXPECT_EQ(link.Name, "guests");
    EXPECT_EQ(link.TokenHash, sha256Hex(token));
    EXPECT_EQ(link.MaxUses, 3);
    EXPECT_EQ(link.Uses, 0);
    EXPECT_FALSE(link.Created.before(before));
    EXPECT_EQ(link.Expires, link.Created.add(24h));

    Reply listed = ts.call("GET", sharesPath("m1"), "", admin);
    ASSERT_EQ(listed.status, 200);
    ASSERT_EQ(listed.json().as_array().size(), 1u);
    json::Value shown = listed.json().as_array()[0];
    EXPECT_EQ(shown.at("id").as_string(), link.ID);
    EXPECT_EQ(shown.at("tokenHash").as_string(), "");
    EXPECT_EQ(shown.at("maxUses").as_int64(), 3);
    EXPECT_EQ(listed.body.find(link.TokenHash), std::string::npos);
    EXPECT_EQ(listed.body.find(token), std::string::npos);
  }
  EXPECT_EQ(auditRows(ts, "share.create").size(), std::size(cases));
  EXPECT_EQ(auditRows(ts, "share.create").back(),
            (AuditRow{org, std::string(kAdminEmail), "share.create", "Wiki m1"}));
}

TEST_F(Shares, HoursAndUseLimitsAreTakenAsSentOrRefusedClearly) {
  const std::string tooLong =
      errorBody("Hours must be at most 876600 (100 years); 0 makes a link that never expires");
  const std::string badUses =
      errorBody("MaxUses must be 0 (unlimited) or a positive number of uses");
  struct Case {
    std::string body;
    std::string refusal;  // empty: made
    int64_t hours = 0;    // the expiry after creation, 0: never
    int64_t maxUses = 0;
  };
  const Case cases[] = {
      {R"({})", "", 0, 0},
      {R"({"hours":0,"maxUses":0})", "", 0, 0},
      {R"({"hours":-5})", "", 0, 0},
      {R"({"hours":-9223372036854775808})", "", 0, 0},
      {R"({"HOURS":2,"MaxUses":7,"NAME":"x"})", "", 2, 7},
      {R"({"hours":876600})", "", 876600, 0},
      {R"({"maxUses":9223372036854775807})", "", 0, INT64_MAX},
      {R"({"hours":876601})", tooLong},
      {R"({"hours":9223372036854775807})", tooLong},
      {R"({"maxUses":-1})", badUses},
      {R"({"hours":1e300})", errorBody("Invalid request body")},
      {R"({"hours":18446744073709551616})", errorBody("Invalid request body")},
      {R"({"hours":"24"})", errorBody("Invalid request body")},
      {R"({"maxUses":true})", errorBody("Invalid request body")},
  };
  for (const Case& c : cases) {
    changeState(ts, [](state& st) { st.Shares.clear(); });
    Reply r = create("m1", c.body);
    if (!c.refusal.empty()) {
      EXPECT_EQ(r.status, 400) << c.body;
      EXPECT_EQ(r.body, c.refusal) << c.body;
      EXPECT_TRUE(stateOf(ts).Shares.empty()) << c.body;
      continue;
    }
    ASSERT_EQ(r.status, 200) << c.body << " " << r.body;
    state st = stateOf(ts);
    ASSERT_EQ(st.Shares.size(), 1u);
    const ShareLink& link = st.Shares[0];
    EXPECT_EQ(link.MaxUses, c.maxUses) << c.body;
    if (c.hours == 0) {
      EXPECT_TRUE(link.Expires.isZero()) << c.body;
    } else {
      EXPECT_EQ(link.Expires, link.Created.add(std::chrono::hours(c.hours))) << c.body;
    }
  }
}

TEST_F(Shares, OnlyProtectedWebMappingsWithOneHostnameOfTheOrganizationCanHaveLinks) {
  changeState(ts, [&](state& st) {
    st.Mappings.push_back(webMapping("tcp", org, "tcp", 2222, ""));
    st.Mappings.push_back(webMapping("wild", org, "https", 443, "*.example.com"));
    st.Mappings.push_back(webMapping("nohost", org, "http", 80, ""));
    st.Mappings.push_back(webMapping("open", org, "https", 443, "open.example.com", false));
  });
  const std::string noWeb = errorBody("Share links need a web port with one concrete hostname");
  struct Case {
    std::string mapping, orgID;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"nope", "", 404, errorBody("No such port")},
      {"m2", "", 404, errorBody("No such port")},
      {"m1", other, 404, errorBody("No such port")},
      {"tcp", "", 400, noWeb},
      {"wild", "", 400, noWeb},
      {"nohost", "", 400, noWeb},
      {"open", "", 400,
       errorBody("This port has no login in front of it, so there is nothing to share past")},
  };
  for (const Case& c : cases) {
    Reply r = create(c.mapping, R"({"name":"x"})", c.orgID);
    EXPECT_EQ(r.status, c.status) << c.mapping;
    EXPECT_EQ(r.body, c.body) << c.mapping;
  }
  EXPECT_TRUE(stateOf(ts).Shares.empty());
  EXPECT_TRUE(auditRows(ts, "share.create").empty());
}

TEST_F(Shares, DeletingALinkSignsEveryoneOutOfItsMappingWithinTheOrganizationOnly) {
  tokenOf(create("m1", R"({"name":"a"})"), "https://app.example.com/?lf_share=");
  tokenOf(create("m1", R"({"name":"b"})"), "https://app.example.com/?lf_share=");
  tokenOf(create("m2", R"({"name":"theirs"})", other), "https://other.example.com/?lf_share=");
  state st = stateOf(ts);
  const std::string a = st.Shares[0].ID, b = st.Shares[1].ID, theirs = st.Shares[2].ID;

  // Another organization's path reaches none of the links, whatever the mapping in it.
  for (const std::string& path :
       {sharesPath("m1", other) + "/" + a, sharesPath("m2", other) + "/" + a,
        sharesPath("m1") + "/" + theirs}) {
    Reply r = ts.call("DELETE", path, "", admin);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, kOKBody) << path;
  }
  st = stateOf(ts);
  EXPECT_EQ(st.Shares.size(), 3u);
  EXPECT_EQ(st.Mappings[0].AuthEpoch, 0);
  EXPECT_EQ(st.Mappings[1].AuthEpoch, 0);

  // The mapping of the path is not compared; the link's own mapping is signed out.
  const int64_t version = st.Version;
  Reply r = ts.call("DELETE", sharesPath("elsewhere") + "/" + a, "", admin);
  EXPECT_EQ(r.body, kOKBody);
  st = stateOf(ts);
  EXPECT_GT(st.Version, version);
  EXPECT_EQ(st.Mappings[0].AuthEpoch, 1);
  EXPECT_EQ(st.Mappings[1].AuthEpoch, 0);
  std::vector<std::string> left;
  for (const ShareLink& s : st.Shares) {
    left.push_back(s.ID);
  }
  EXPECT_EQ(left, (std::vector<std::string>{b, theirs}));

  // The listing follows the organization and the mapping; an unknown mapping lists nothing.
  Reply mine = ts.call("GET", sharesPath("m1"), "", admin);
  ASSERT_EQ(mine.json().as_array().size(), 1u);
  EXPECT_EQ(mine.json().as_array()[0].at("id").as_string(), b);
  EXPECT_EQ(ts.call("GET", sharesPath("m2"), "", admin).body, "[]\n");
  EXPECT_EQ(ts.call("GET", sharesPath("nope"), "", admin).body, "[]\n");

  // Deleting the mapping takes its links with it.
  ASSERT_EQ(ts.call("DELETE", path("/mappings/m1"), "", admin).status, 200);
  left.clear();
  for (const ShareLink& s : stateOf(ts).Shares) {
    left.push_back(s.ID);
  }
  EXPECT_EQ(left, std::vector<std::string>{theirs});
  EXPECT_TRUE(auditRows(ts, "share.delete").empty());
}

}  // namespace
}  // namespace lf::test
