/*
 * Works out, without any network call, which monitor each mapping should have, and checks the
 * settings that govern this. Edges are indexed by id, each mapping is tested for eligibility and
 * given a reachable host, and the host becomes either a host:port or a URL target, later turned
 * into the JSON object to send. Cleaning the settings is a separate path that also decides whether
 * the remembered monitor ids survive a change.
 */
#include "server/monitor/vintrel.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <initializer_list>
#include <vector>

#include "base/hostport.hpp"
#include "base/ipaddr.hpp"
#include "base/text.hpp"

namespace lf {

namespace {

// A health interval of 0 (or below) means the usual one; shorter ones are raised to the least
// the monitoring server is asked for.
constexpr int64_t kDefaultIntervalS = 30;
constexpr int64_t kLeastIntervalS = 10;

// The scheme is compared as written, so one in capitals is refused. An absolute URI has no
// fragment, so an address containing "#" fails as well.
bool webAddress(const std::string& url) {
  auto u = boost::urls::parse_absolute_uri(url);
  return u && (u->scheme() == "http" || u->scheme() == "https") && !u->host().empty();
}

std::vector<IPPrefix> prefixes(std::initializer_list<std::string_view> texts) {
  std::vector<IPPrefix> out;
  for (std::string_view text : texts) {
    out.push_back(*parseCIDR(text));  // fixed texts below, all valid
  }
  return out;
}

bool inAny(const IPAddr& ip, const std::vector<IPPrefix>& ranges) {
  return std::ranges::any_of(ranges, [&](const IPPrefix& p) { return prefixContains(p, ip); });
}

// Loopback and link-local unicast: addresses a check from elsewhere can never reach.
const std::vector<IPPrefix>& notReachable() {
  // Parsed on the first call and then reused; the language guarantees a single initialisation even
  // when several threads arrive together.
  static const auto ranges = prefixes({"127.0.0.0/8", "::1/128", "169.254.0.0/16", "fe80::/10"});
  return ranges;
}

const std::vector<IPPrefix>& privateRanges() {
  static const auto ranges =
      prefixes({"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"});
  return ranges;
}

}  // namespace

Status cleanVintrel(VintrelSync& next, const VintrelSync& stored) {
  next.URL = trimmed(next.URL);
  while (!next.URL.empty() && next.URL.back() == '/') {
    next.URL.pop_back();
  }
  next.PolicyID = trimmed(next.PolicyID);
  next.Token = trimmed(next.Token);
  if (next.Token.empty()) {
    next.Token = stored.Token;
  }
  // Monitor ids mean something only on the server that issued them. The comparison follows the
  // trimming above, so adding a trailing "/" to the stored address does not lose them.
  next.Monitors = next.URL == stored.URL ? stored.Monitors : std::map<std::string, std::string>{};
  // Incomplete settings may be saved while synchronisation is off; the normalising above has been
  // applied by then.
  if (!next.Enabled) {
    return {};
  }
  if (!webAddress(next.URL)) {
    return fail("enter Vintrel's address, such as https://vintrel.example.com");
  }
  if (next.Token.empty()) {
    return fail("enter an administrator's API key from Vintrel's Account page");
  }
  return {};
}

std::string vintrelEdgeHost(const model::Edge& edge, std::string_view bindIP) {
  // An unspecified address means all interfaces and names no place to connect to, so it falls
  // through to the reported addresses, as does text that is no IP.
  if (auto bound = parseIP(bindIP); bound && !isUnspecifiedIP(bindIP)) {
    return ipText(*bound);
  }
  // Given a loopback, a private and a public address in that order, the loop skips the first,
  // remembers the second and returns the third. Without the third, the second is the result.
  std::string firstPrivate;
  for (const std::string& text : edge.IPs) {
    auto ip = parseIP(text);
    if (!ip || inAny(*ip, notReachable())) {
      continue;
    }
    if (!inAny(*ip, privateRanges())) {
      return ipText(*ip);
    }
    if (firstPrivate.empty()) {
      firstPrivate = ipText(*ip);
    }
  }
  if (!firstPrivate.empty()) {
    return firstPrivate;
  }
  auto tunnel = splitHostPort(edge.TunnelAddr);
  return tunnel ? tunnel->first : "";
}

std::optional<wantedMonitor> monitorFor(const model::Mapping& m, const model::Edge* edge) {
  // A HealthSeconds of exactly -1 turns the check off. The null test protects the use of *edge
  // further down.
  if (!m.Enabled || m.HealthSeconds == -1 || m.IsRedirect() || m.Proto == "udp" ||
      edge == nullptr) {
    return std::nullopt;
  }
  wantedMonitor wanted;
  wanted.Name = m.Name;
  // 0 gives 30, 5 is raised to 10, and 45 stays 45.
  wanted.IntervalS =
      m.HealthSeconds <= 0 ? kDefaultIntervalS : std::max(m.HealthSeconds, kLeastIntervalS);
  // A wildcard hostname names no single host to connect to, so the edge's address takes its place.
  std::string host = !m.Hostname.empty() && !m.Hostname.starts_with("*")
                         ? m.Hostname
                         : vintrelEdgeHost(*edge, m.BindIP);
  if (host.empty()) {
    return std::nullopt;
  }
  std::string address = joinHostPort(host, std::to_string(m.Port));
  if (m.Proto != "http" && m.Proto != "https") {
    wanted.Kind = "tcp";
    wanted.Target = address;
    return wanted;
  }
  bool usualPort = m.Port == (m.Proto == "http" ? 80 : 443);
  std::string authority = address;
  // The scheme's own port is left out: https on 443 gives just the host, while 8443 is kept. A
  // colon in the host marks an IPv6 address, which needs brackets in a URL even without a port.
  if (usualPort) {
    authority = host.find(':') == std::string::npos ? host : "[" + host + "]";
  }
  wanted.Kind = "http";
  // The path is appended as stored, so it must be empty or start with "/" to stay apart from the
  // host or port.
  wanted.Target = m.Proto + "://" + authority + m.HealthPath;
  // A protected site answers a check with a redirect to its sign-in page.
  wanted.Expect = m.Auth.Protected() ? "200-399" : "";
  return wanted;
}

std::map<std::string, wantedMonitor> desiredMonitors(const state& st) {
  std::map<std::string, const model::Edge*> edges;
  for (const model::Edge& e : st.Edges) {
    // The pointers lead into st.Edges, so the state must not change during this call.
    edges.emplace(e.ID, &e);
  }
  std::map<std::string, wantedMonitor> out;
  for (const model::Mapping& m : st.Mappings) {
    auto edge = edges.find(m.EdgeID);
    // A mapping left out here is more than skipped: reconcile deletes the monitor remembered for
    // it.
    if (auto wanted = monitorFor(m, edge == edges.end() ? nullptr : edge->second)) {
      out.emplace(m.ID, std::move(*wanted));
    }
  }
  return out;
}

// mergeInto compares just the keys built here, so a setting missing from this object would not be
// corrected on an existing monitor. The fixed "enabled" means a monitor paused on the server is
// switched on again by the next run.
json::Value monitorObject(const wantedMonitor& wanted, const VintrelSync& settings) {
  return boost::json::object{
      {"name", wanted.Name},       {"kind", wanted.Kind},
      {"target", wanted.Target},   {"intervalS", wanted.IntervalS},
      {"expect", wanted.Expect},   {"policyId", settings.PolicyID},
      {"public", settings.Public}, {"allowPrivate", settings.AllowPrivate},
      {"enabled", true},
  };
}

}  // namespace lf
