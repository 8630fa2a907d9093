// Sites through the API: creation with token and tunnel address, renaming and tagging, the
// cascade of a delete into mappings and mail relays, who may read a site's reported lists,
// and the clean-up applied to the services a site reports.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "api/fixtures.hpp"
#include "server/network/infra.hpp"

namespace lf::test {
namespace {

struct Fixture : TwoOrgs {
  std::string addSite(const std::string& name, const std::string& orgID = "") {
    return createSite(ts, admin, orgID.empty() ? org : orgID, name);
  }
};

template <class T>
std::vector<std::string> idsOf(const std::vector<T>& list) {
  std::vector<std::string> ids;
  for (const T& r : list) {
    ids.push_back(r.ID);
  }
  return ids;
}

TEST(Sites, CreationGivesTokenAndLowestFreeTunnelAddress) {
  Fixture f;
  int64_t version = stateOf(f.ts).Version;
  Reply r = f.ts.call("POST", f.path("/sites"), nameBody("  Office  "), f.admin);
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value siteJSON = r.json();
  const auto& site = siteJSON.as_object();
  EXPECT_EQ(site.at("name").as_string(), "Office");
  EXPECT_EQ(site.at("orgId").as_string(), f.org);
  EXPECT_TRUE(site.at("connected").as_array().empty());
  EXPECT_FALSE(site.at("local").as_bool());
  EXPECT_EQ(site.at("tunnelIp").as_string(), "100.89.0.1");
  EXPECT_FALSE(site.contains("tags"));
  std::string token(site.at("token").as_string());
  EXPECT_TRUE(isHex(token, 48)) << token;

  state st = stateOf(f.ts);
  const model::Site* stored = findIn(st.Sites, std::string(site.at("id").as_string()));
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->Token, token);
  EXPECT_EQ(st.Version, version + 1);
  EXPECT_EQ(auditRows(f.ts, "site.create"),
            (std::vector<AuditRow>{{f.org, std::string(kAdminEmail), "site.create", "Office"}}));

  EXPECT_EQ(f.ts.call("POST", f.path("/sites"), nameBody(" "), f.admin).body,
            errorBody("Name is required"));
}

TEST(Sites, UpdateRenamesAndReplacesTags) {
  Fixture f;
  std::string id = f.addSite("office");
  std::string theirs = f.addSite("theirs", f.other);
  auto put = [&](const std::string& siteID, const std::string& body) {
    return f.ts.call("PUT", f.path("/sites/" + siteID), body, f.admin);
  };
  auto tagsOf = [&] { return findIn(stateOf(f.ts).Sites, id)->Tags; };

  Reply r = put(id, R"({"name":" HQ ","tags":["Prod","  eu   west ","prod","",  "EU west"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, kOKBody);
  EXPECT_EQ(findIn(stateOf(f.ts).Sites, id)->Name, "HQ");
  EXPECT_EQ(tagsOf(), (std::vector<std::string>{"Prod", "eu west"}));
  EXPECT_EQ(auditRows(f.ts, "site.update"),
            (std::vector<AuditRow>{{f.org, std::string(kAdminEmail), "site.update", "HQ"}}));

  EXPECT_EQ(put(id, R"({"name":"HQ"})").status, 200);
  EXPECT_TRUE(tagsOf().empty());

  boost::json::array eleven;
  for (int i = 0; i < 11; ++i) {
    eleven.emplace_back("t" + std::to_string(i));
  }
  struct Case {
    std::string site, body, message;
  };
  const std::vector<Case> cases = {
      {id, boost::json::serialize(boost::json::object{{"name", "HQ"}, {"tags", eleven}}),
       "Use at most 10 tags."},
      {id, R"({"name":"HQ","tags":["a,b"]})",
       "Tags can't contain commas, quotes or angle brackets."},
      {id, R"({"name":"  ","tags":[]})", "Name is required"},
      {theirs, R"({"name":"mine now"})", "No such site"},
      {"0000000000ff", R"({"name":"x"})", "No such site"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(put(c.site, c.body).body, errorBody(c.message)) << c.body;
  }
  EXPECT_EQ(findIn(stateOf(f.ts).Sites, theirs)->Name, "theirs");
}

TEST(Sites, LocalSitesAreManagedWithTheirEdge) {
  Fixture f;
  Reply edge =
      f.ts.call("POST", "/api/edges", R"({"name":"e","tunnelAddr":"e.example.com:1"})", f.admin);
  ASSERT_EQ(edge.status, 200) << edge.body;
  std::string local;
  for (const model::Site& s : stateOf(f.ts).Sites) {
    local = s.Local ? s.ID : local;
  }
  // A local site has no organization, so these routes do not find it.
  EXPECT_EQ(f.ts.call("PUT", f.path("/sites/" + local), nameBody("x"), f.admin).body,
            errorBody("No such site"));
  EXPECT_EQ(f.ts.call("DELETE", f.path("/sites/" + local), "", f.admin).body,
            errorBody("No such site"));

  changeState(f.ts, [&](state& st) {
    for (model::Site& s : st.Sites) {
      if (s.ID == local) {
        s.OrgID = f.org;
      }
    }
  });
  EXPECT_EQ(f.ts.call("PUT", f.path("/sites/" + local), nameBody("x"), f.admin).body,
            errorBody("The built-in local site can't be edited"));
  EXPECT_EQ(f.ts.call("DELETE", f.path("/sites/" + local), "", f.admin).body,
            errorBody("The built-in local site goes away with its edge"));
  EXPECT_NE(findIn(stateOf(f.ts).Sites, local), nullptr);
}

TEST(Sites, DeleteCascadesIntoMappingsAndRelays) {
  Fixture f;
  std::string gone = f.addSite("gone");
  std::string kept = f.addSite("kept");
  auto mapping = [&](const std::string& id, std::vector<model::Target> targets) {
    model::Mapping m;
    m.ID = id;
    m.OrgID = f.org;
    m.Proto = "tcp";
    m.Targets = std::move(targets);
    return m;
  };
  changeState(f.ts, [&](state& st) {
    st.Mappings.push_back(mapping("two-targets", {{gone, "10.0.0.1", 80}, {kept, "10.0.0.2", 80}}));
    st.Mappings.push_back(mapping("only-gone", {{gone, "10.0.0.1", 22}}));
    model::Mapping redirect = mapping("redirect", {});
    redirect.Proto = "https";
    redirect.RedirectTo = "https://example.com/";
    st.Mappings.push_back(redirect);
    st.Mappings.push_back(mapping("only-kept", {{kept, "10.0.0.2", 22}}));
    for (const char* id : {"only-gone", "only-kept"}) {
      st.Secrets[id] = Secret{"hash", ""};
      st.Totals[id] = Total{1, 1, 1};
      ShareLink share;
      share.ID = std::string("share-") + id;
      share.MappingID = id;
      st.Shares.push_back(share);
    }
    for (const std::string& site : {gone, kept}) {
      model::MailEgress relay;
      relay.ID = "relay-" + findIn(st.Sites, site)->Name;
      relay.OrgID = f.org;
      relay.SiteID = site;
      st.MailEgress.push_back(relay);
    }
  });

  Reply r = f.ts.call("DELETE", f.path("/sites/" + gone), "", f.admin);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, kOKBody);

  state st = stateOf(f.ts);
  EXPECT_EQ(findIn(st.Sites, gone), nullptr);
  EXPECT_EQ(idsOf(st.Mappings), (std::vector<std::string>{"two-targets", "redirect", "only-kept"}));
  EXPECT_EQ(st.Mappings.at(0).Targets.size(), 1u);
  EXPECT_EQ(st.Mappings.at(0).Targets.at(0).SiteID, kept);
  EXPECT_FALSE(st.Secrets.contains("only-gone"));
  EXPECT_FALSE(st.Totals.contains("only-gone"));
  EXPECT_TRUE(st.Secrets.contains("only-kept"));
  EXPECT_EQ(idsOf(st.Shares), (std::vector<std::string>{"share-only-kept"}));
  EXPECT_EQ(idsOf(st.MailEgress), (std::vector<std::string>{"relay-kept"}));
  EXPECT_EQ(auditRows(f.ts, "site.delete"),
            (std::vector<AuditRow>{{f.org, std::string(kAdminEmail), "site.delete", "gone"}}));

  EXPECT_EQ(f.ts.call("DELETE", f.path("/sites/" + gone), "", f.admin).body,
            errorBody("No such site"));
}

// The reported lists of a site are readable by its organization; those of a local site by the
// organizations that allow local sites and may use its edge.
TEST(Sites, ReportedListsFollowSiteVisibility) {
  Fixture f;
  std::string own = f.addSite("own");
  std::string theirs = f.addSite("theirs", f.other);
  auto addEdge = [&](const std::string& body) {
    Reply r = f.ts.call("POST", "/api/edges", body, f.admin);
    EXPECT_EQ(r.status, 200) << r.body;
    std::string edgeID(r.json().at("id").as_string());
    for (const model::Site& s : stateOf(f.ts).Sites) {
      if (s.Local && s.EdgeID == edgeID) {
        return s.ID;
      }
    }
    return std::string();
  };
  std::string openLocal = addEdge(R"({"name":"open","tunnelAddr":"o.example.com:1"})");
  std::string otherLocal =
      addEdge(R"({"name":"other","tunnelAddr":"x.example.com:1","orgIds":[")" + f.other + R"("]})");
  auto setAllowLocal = [&](bool allow) {
    std::string body = allow ? R"({"allowLocal":true})" : R"({"allowLocal":false})";
    for (const std::string& org : {f.org, f.other}) {
      ASSERT_EQ(f.ts.call("PUT", "/api/orgs/" + org, body, f.admin).status, 200);
    }
  };

  struct Case {
    std::string site;
    bool allowLocal;
    bool visible;
  };
  const std::vector<Case> cases = {
      {own, false, true},        {theirs, false, false},  {"0000000000ff", true, false},
      {openLocal, false, false}, {openLocal, true, true}, {otherLocal, true, false},
  };
  for (const Case& c : cases) {
    setAllowLocal(c.allowLocal);
    for (const char* list : {"/containers", "/discovered"}) {
      Reply r = f.ts.call("GET", f.path("/sites/" + c.site + list), "", f.admin);
      EXPECT_EQ(r.status, c.visible ? 200 : 404) << c.site << list << " " << c.allowLocal;
      EXPECT_EQ(r.body, c.visible ? "[]\n" : errorBody("No such site")) << c.site << list;
    }
  }
}

model::DiscoveredService service(std::string host, int64_t port, std::string source = "scan") {
  return {std::move(host), port, "udp", "", "", std::move(source)};
}

TEST(Sites, CleanDiscoveredKeepsAddressesWithPortsAndBoundsTheTexts) {
  struct Case {
    std::string what;
    model::DiscoveredService in;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"IPv4", service("192.168.1.10", 22), true},
      {"IPv6", service("fd00::1", 443), true},
      {"host name", service("nas.local", 22), false},
      {"port 0", service("192.168.1.10", 0), false},
      {"port 65536", service("192.168.1.10", 65536), false},
      {"port 65535", service("192.168.1.10", 65535), true},
      {"empty host", service("", 80), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cleanDiscovered({c.in}).size(), c.kept ? 1u : 0u) << c.what;
  }

  model::DiscoveredService wide = service("10.0.0.1", 80, "local");
  wide.Service = "abcdefghijklmnopqrs\xc3\xa9z";  // é straddles byte 20
  wide.Detail = std::string(150, 'd') + "\xff\xfe" + std::string(20, 'e');
  model::DiscoveredService other = service("10.0.0.2", 80, "somewhere");
  other.Service = "ok\xe2\x82";  // a truncated sequence
  auto cleaned = cleanDiscovered({wide, other});
  ASSERT_EQ(cleaned.size(), 2u);
  EXPECT_EQ(cleaned[0].Proto, "tcp");
  EXPECT_EQ(cleaned[0].Source, "local");
  EXPECT_EQ(cleaned[0].Service, "abcdefghijklmnopqrs");
  EXPECT_EQ(cleaned[0].Detail, std::string(150, 'd') + std::string(8, 'e'));
  EXPECT_EQ(cleaned[1].Source, "scan");
  EXPECT_EQ(cleaned[1].Service, "ok");

  // Entries that fail do not count towards the 500.
  std::vector<model::DiscoveredService> many = {service("bad host", 1)};
  for (int i = 0; i < 600; ++i) {
    many.push_back(service("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250), 80));
  }
  auto capped = cleanDiscovered(many);
  ASSERT_EQ(capped.size(), 500u);
  EXPECT_EQ(capped.front().Host, "10.0.0.0");
  EXPECT_EQ(capped.back().Host, "10.0.1.249");
}

}  // namespace
}  // namespace lf::test
