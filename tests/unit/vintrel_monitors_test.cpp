// The monitor each mapping should have, as tables: which mappings get one, where a monitor
// reaches a mapping (host name, bind address, the edge's reported addresses, its tunnel
// address), the target URL's port, the interval and the accepted statuses.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/monitor/vintrel.hpp"

namespace lf {
namespace {

// The ID is fixed at "e1" because webMapping() points its EdgeID there; the two must stay equal
// for desiredMonitors to pair them in the last test.
model::Edge edgeWith(std::vector<std::string> ips, std::string tunnel = "edge.example.net:51820") {
  model::Edge e;
  e.ID = "e1";
  e.IPs = std::move(ips);
  e.TunnelAddr = std::move(tunnel);
  return e;
}

TEST(VintrelMonitors, EdgeHostPrefersBindThenPublicThenPrivateThenTunnel) {
  struct Case {
    std::string name;
    std::vector<std::string> ips;
    std::string bind, tunnel, want;
  };
  const std::vector<Case> cases = {
      {"specific bind address", {"203.0.113.7"}, "198.51.100.2", "t.example:1", "198.51.100.2"},
      {"first public address",
       {"garbage", "127.0.0.1", "169.254.1.1", "fe80::1", "10.0.0.5", "203.0.113.7", "8.8.8.8"},
       "0.0.0.0",
       "t.example:1",
       "203.0.113.7"},
      {"unspecified IPv6 bind", {"2001:db8::5"}, "::", "t.example:1", "2001:db8::5"},
      {"first private address",
       {"::1", "192.168.1.4", "10.0.0.5"},
       "",
       "t.example:1",
       "192.168.1.4"},
      {"tunnel host", {"127.0.0.1"}, "", "t.example:51820", "t.example"},
      {"tunnel IPv6 host", {}, "", "[2001:db8::9]:51820", "2001:db8::9"},
      {"nothing at all", {}, "", "no port", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vintrelEdgeHost(edgeWith(c.ips, c.tunnel), c.bind), c.want) << c.name;
  }
}

// Baseline that the table rows alter. HealthSeconds is left at its default, for which the tests
// expect an interval of 30.
model::Mapping webMapping() {
  model::Mapping m;
  m.ID = "m1";
  m.Name = "shop";
  m.Proto = "https";
  m.EdgeID = "e1";
  m.Port = 443;
  m.Hostname = "shop.example.com";
  m.Enabled = true;
  m.HealthPath = "/health";
  return m;
}

TEST(VintrelMonitors, MonitorOfEachKindOfMapping) {
  const model::Edge edge = edgeWith({"10.1.1.1", "203.0.113.7"});
  const model::Edge v6Edge = edgeWith({"2001:db8::7"});
  // With neither addresses nor a tunnel, a mapping without a host name has nothing to be reached
  // at.
  const model::Edge bare = edgeWith({}, "");
  struct Case {
    std::string name;
    std::function<void(model::Mapping&)> edit;
    std::optional<wantedMonitor> want;
    const model::Edge* at = nullptr;  // null: the edge with a private and a public address
  };
  // The port is left out of a URL only when it is the scheme's own: https on 443 and http on 80
  // drop it, while http on 443 keeps ":443". Intervals have a floor of 10, so 5 becomes 10 and 120
  // stays; -1 turns the monitor off.
  const std::vector<Case> cases = {
      {"website on 443", [](model::Mapping&) {},
       wantedMonitor{"shop", "http", "https://shop.example.com/health", 30, ""}},
      {"website on 8443", [](model::Mapping& m) { m.Port = 8443; },
       wantedMonitor{"shop", "http", "https://shop.example.com:8443/health", 30, ""}},
      {"http on 80",
       [](model::Mapping& m) {
         m.Proto = "http";
         m.Port = 80;
       },
       wantedMonitor{"shop", "http", "http://shop.example.com/health", 30, ""}},
      {"http on 443 keeps the port", [](model::Mapping& m) { m.Proto = "http"; },
       wantedMonitor{"shop", "http", "http://shop.example.com:443/health", 30, ""}},
      {"wildcard host at the edge's public address",
       [](model::Mapping& m) { m.Hostname = "*.example.com"; },
       wantedMonitor{"shop", "http", "https://203.0.113.7/health", 30, ""}},
      {"IPv6 edge keeps brackets without a port", [](model::Mapping& m) { m.Hostname.clear(); },
       wantedMonitor{"shop", "http", "https://[2001:db8::7]/health", 30, ""}, &v6Edge},
      {"IPv6 edge with a port",
       [](model::Mapping& m) {
         // Without a host name the target falls back to the edge's address, and an empty health
         // path adds no trailing slash.
         m.Hostname.clear();
         m.Port = 8080;
         m.Proto = "http";
         m.HealthPath.clear();
       },
       wantedMonitor{"shop", "http", "http://[2001:db8::7]:8080", 30, ""}, &v6Edge},
      {"protected website accepts redirects", [](model::Mapping& m) { m.Auth.Pin = true; },
       wantedMonitor{"shop", "http", "https://shop.example.com/health", 30, "200-399"}},
      {"session length alone protects nothing", [](model::Mapping& m) { m.Auth.SessionHours = 5; },
       wantedMonitor{"shop", "http", "https://shop.example.com/health", 30, ""}},
      {"short interval is raised", [](model::Mapping& m) { m.HealthSeconds = 5; },
       wantedMonitor{"shop", "http", "https://shop.example.com/health", 10, ""}},
      {"long interval is kept", [](model::Mapping& m) { m.HealthSeconds = 120; },
       wantedMonitor{"shop", "http", "https://shop.example.com/health", 120, ""}},
      {"tcp port at the bind address",
       [](model::Mapping& m) {
         // A tcp target is plain host:port, so the baseline's "/health" is dropped.
         m.Proto = "tcp";
         m.Hostname.clear();
         m.BindIP = "198.51.100.2";
         m.Port = 22;
       },
       wantedMonitor{"shop", "tcp", "198.51.100.2:22", 30, ""}},
      {"tls port by host name",
       [](model::Mapping& m) {
         // Accepted statuses belong to http monitors: the password leaves them empty here, and
         // ":443" is written out.
         m.Proto = "tls";
         m.Auth.Password = true;
       },
       wantedMonitor{"shop", "tcp", "shop.example.com:443", 30, ""}},
      {"disabled", [](model::Mapping& m) { m.Enabled = false; }, std::nullopt},
      {"health checks off", [](model::Mapping& m) { m.HealthSeconds = -1; }, std::nullopt},
      {"redirect", [](model::Mapping& m) { m.RedirectTo = "https://x.example"; }, std::nullopt},
      {"udp", [](model::Mapping& m) { m.Proto = "udp"; }, std::nullopt},
      {"no address for the edge", [](model::Mapping& m) { m.Hostname.clear(); }, std::nullopt,
       &bare},
  };
  for (const Case& c : cases) {
    // A fresh copy per row keeps one row's edits out of the next.
    model::Mapping m = webMapping();
    c.edit(m);
    EXPECT_EQ(monitorFor(m, c.at != nullptr ? c.at : &edge), c.want) << c.name;
  }
  // The host name alone would give a target, yet a missing edge still means no monitor.
  EXPECT_EQ(monitorFor(webMapping(), nullptr), std::nullopt) << "edge gone";
}

TEST(VintrelMonitors, DesiredMonitorsByMappingAndTheObjectSent) {
  state st;
  st.Edges.push_back(edgeWith({"203.0.113.7"}));
  model::Mapping shop = webMapping();
  model::Mapping ssh = webMapping();
  // Results are keyed by mapping ID, not by name.
  ssh.ID = "m0";
  ssh.Name = "ssh";
  ssh.Proto = "tcp";
  ssh.Hostname.clear();
  ssh.Port = 22;
  model::Mapping elsewhere = webMapping();
  elsewhere.ID = "m2";
  // No edge in the state has this ID, so this otherwise valid mapping must be left out.
  elsewhere.EdgeID = "gone";
  st.Mappings = {shop, ssh, elsewhere};
  auto desired = desiredMonitors(st);
  // Stops the test on a wrong count, before the lookups below.
  ASSERT_EQ(desired.size(), 2u);
  EXPECT_EQ(desired.at("m0").Target, "203.0.113.7:22");
  EXPECT_EQ(desired.at("m1").Target, "https://shop.example.com/health");

  VintrelSync settings;
  settings.PolicyID = "p1";
  settings.Public = true;
  // Compared as exact text, so key order counts too. The policy and public flag come from the
  // settings, the target and interval from the monitor.
  EXPECT_EQ(json::encode(monitorObject(desired.at("m1"), settings)),
            R"({"name":"shop","kind":"http","target":"https://shop.example.com/health",)"
            R"("intervalS":30,"expect":"","policyId":"p1","public":true,"allowPrivate":false,)"
            R"("enabled":true})");
}

}  // namespace
}  // namespace lf
