// Fuzzes mapping validation: arbitrary bytes are decoded as a mapping request and validated
// against a fixed state with edges, sites, domains and stored mappings, for an organization
// with and without local sites. Besides never crashing, an accepted mapping must be in its
// stored form: validating it again accepts it unchanged, and its fields keep their rules.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>

#include "base/ipaddr.hpp"
#include "base/json/codec.hpp"
#include "base/text.hpp"
#include "server/network/netrules.hpp"
#include "server/network/validate.hpp"

namespace lf {
namespace {

model::Edge edge(const char* id, std::vector<std::string> orgs) {
  model::Edge e;
  e.ID = id;
  e.Name = id;
  e.OrgIDs = std::move(orgs);
  return e;
}

model::Site site(const char* id, const char* orgID, const char* localEdge) {
  model::Site s;
  s.ID = id;
  s.OrgID = orgID;
  s.Name = id;
  s.EdgeID = localEdge;
  s.Local = !s.EdgeID.empty();
  return s;
}

model::Domain domain(const char* orgID, const char* name) {
  model::Domain d;
  d.ID = name;
  d.OrgID = orgID;
  d.Name = name;
  return d;
}

model::Mapping mapping(const char* id, const char* proto, const char* bind, int64_t port,
                       int64_t portEnd, const char* host) {
  model::Mapping m;
  m.ID = id;
  m.OrgID = "o1";
  m.Name = id;
  m.Proto = proto;
  m.EdgeID = "e1";
  m.BindIP = bind;
  m.Port = port;
  m.PortEnd = portEnd;
  m.Hostname = host;
  m.Targets = {model::Target{"s1", "127.0.0.1", 80}};
  return m;
}

// Short, guessable ids so that inputs can name them.
const state& fixture() {
  static const state st = [] {
    state s;
    s.Edges = {edge("e1", {}), edge("e2", {"o2"}), edge("e3", {"o1"})};
    s.Sites = {site("s1", "o1", ""), site("s2", "o2", ""), site("l1", "", "e1"),
               site("l2", "", "e2")};
    s.Domains = {domain("o1", "example.com"), domain("o2", "other.org")};
    s.Roles = {Role{"r1", "o1", "Admin", true, true}, Role{"r2", "o2", "Admin", true, true}};
    s.Members = {Member{"u1", "o1", "r1"}, Member{"u2", "o2", "r2"}};
    model::Mapping secure = mapping("m1", "https", "0.0.0.0", 443, 0, "app.example.com");
    secure.RedirectHTTP = true;
    s.Mappings = {secure, mapping("m2", "tcp", "0.0.0.0", 8000, 8010, ""),
                  mapping("m3", "udp", "10.0.0.1", 53, 0, ""),
                  mapping("m4", "tls", "10.0.0.2", 443, 0, "*.example.com"),
                  mapping("m5", "http", "::", 80, 0, "web.example.com")};
    return s;
  }();
  return st;
}

void require(bool ok, const char* what, const model::Mapping& m) {
  if (!ok) {
    std::fprintf(stderr, "accepted mapping breaks a rule: %s\n%s\n", what, json::encode(m).c_str());
    std::abort();
  }
}

// Each entry kept once: none empty, none equal to another once letter case is folded.
bool distinctEntries(const std::vector<std::string>& list) {
  std::set<std::string> folded;
  return std::all_of(list.begin(), list.end(), [&](const std::string& e) {
    return !e.empty() && folded.insert(lower(e)).second;
  });
}

// An access list as cleaned: trimmed, in lower case, each entry once.
bool cleanList(const std::vector<std::string>& list) {
  return distinctEntries(list) && std::all_of(list.begin(), list.end(), [](const std::string& e) {
           return e == lowerTrimmed(e);
         });
}

void checkAccepted(const Org& org, const model::Mapping& m) {
  require(m.OrgID == org.ID, "organization", m);
  require(!m.Name.empty(), "name", m);
  require(m.Port >= 1 && m.Port <= 65535, "port", m);
  require(m.PortEnd == 0 || (m.PortEnd > m.Port && m.PortEnd <= 65535 && m.PortEnd - m.Port < 1000),
          "port range", m);
  require(canonicalIP(m.BindIP) == m.BindIP, "canonical bind address", m);
  require(model::HostBased(m.Proto) ? validHostname(m.Hostname) : m.Hostname.empty(), "hostname",
          m);
  require(!m.IsRedirect() || (m.Targets.empty() && m.HealthSeconds == -1), "redirect", m);
  require(m.IsRedirect() || !m.Targets.empty(), "targets", m);
  require(m.Tags.size() <= 10 && distinctEntries(m.Tags), "tags", m);
  require(cleanList(m.Auth.AllowedRoles) && cleanList(m.Auth.AllowedUsers) &&
              cleanList(m.Auth.AllowedMails),
          "access lists", m);
  model::Mapping again = m;
  require(validateMapping(org, again, fixture()).has_value(), "accepted again", m);
  require(json::encode(again) == json::encode(m), "unchanged when validated again", m);
}

}  // namespace
}  // namespace lf

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  lf::model::Mapping input;
  if (!lf::json::decode(text, input)) {
    return 0;
  }
  for (bool allowLocal : {false, true}) {
    lf::Org org;
    org.ID = "o1";
    org.Name = "One";
    org.AllowLocal = allowLocal;
    lf::model::Mapping m = input;
    if (lf::validateMapping(org, m, lf::fixture())) {
      lf::checkAccepted(org, m);
    }
  }
  return 0;
}
