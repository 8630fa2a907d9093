#include "server/network/validate.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <optional>

#include "base/format.hpp"
#include "base/ipaddr.hpp"
#include "base/keyedhash.hpp"
#include "base/mailaddress.hpp"
#include "base/text.hpp"
#include "server/http/input_limits.hpp"
#include "server/network/netrules.hpp"

namespace lf {

namespace {

constexpr size_t kMaxTags = 10;
constexpr size_t kMaxTagLength = 32;
constexpr int64_t kMaxRangePorts = 1000;
constexpr int64_t kMaxSessionHours = 2160;
constexpr size_t kMaxRedirectLength = 2048;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string collapseSpaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pendingSpace = false;
  for (char c : s) {
    if (isSpace(c)) {
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) {
      out += ' ';
      pendingSpace = false;
    }
    out += c;
  }
  return out;
}

// The rules for one kept tag, in the order their messages are given.
Status checkTag(std::string_view tag) {
  if (codePoints(tag) > kMaxTagLength) {
    return fail("A tag can be at most 32 characters.");
  }
  if (tag.find_first_of(",<>\"") != std::string_view::npos) {
    return fail("Tags can't contain commas, quotes or angle brackets.");
  }
  return {};
}

std::string_view transport(const model::Mapping& m) { return m.Proto == "udp" ? "udp" : "tcp"; }

std::string upper(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return s;
}

bool rangesIntersect(const model::Mapping& a, const model::Mapping& b) {
  return !(a.LastPort() < b.Port || b.LastPort() < a.Port);
}

bool containsPort(const model::Mapping& m, int64_t port) {
  return m.Port <= port && port <= m.LastPort();
}

// A site that targets name, with whether the organization may use it once that is known.
struct NamedSite {
  const model::Site* site = nullptr;
  std::optional<bool> usable;
};

// The sites the targets name, found in one walk over the sites rather than one per target.
KeyedStringMap<NamedSite> sitesNamed(const std::vector<model::Target>& targets, const state& st) {
  KeyedStringMap<NamedSite> named;
  named.reserve(targets.size());
  for (const model::Target& t : targets) {
    named.try_emplace(t.SiteID);
  }
  for (const model::Site& s : st.Sites) {
    if (auto it = named.find(s.ID); it != named.end() && it->second.site == nullptr) {
      it->second.site = &s;
    }
  }
  return named;
}

// A target's site must belong to the organization, or be a local site it may use.
Status checkTargets(const lf::Org& org, model::Mapping& m, const state& st) {
  KeyedStringMap<NamedSite> sites = sitesNamed(m.Targets, st);
  for (model::Target& t : m.Targets) {
    t.Host = trimmed(t.Host);
    NamedSite& named = sites.at(t.SiteID);
    if (named.site != nullptr && !named.usable.has_value()) {
      named.usable = siteUsableBy(st, org, *named.site);
    }
    const model::Site* site = named.site;
    if (site == nullptr || !*named.usable) {
      return fail("choose a site for every target");
    }
    if (site->Local && site->EdgeID != m.EdgeID) {
      return fail("a local site can only be used with its own edge");
    }
    if (t.Host.empty()) {
      return fail("every target needs a host (e.g. 127.0.0.1 or 192.168.1.20)");
    }
    if (t.Port < 1 || t.Port > 65535) {
      return fail("Target ports must be between 1 and 65535.");
    }
  }
  return {};
}

Status checkPorts(model::Mapping& m) {
  if (m.Port < 1 || m.Port > 65535) {
    return fail("The public port must be between 1 and 65535.");
  }
  if (m.PortEnd != 0 && m.PortEnd != m.Port) {
    if (m.PortEnd < m.Port) {
      return fail("the end of a port range can't be before its start");
    }
    if (m.PortEnd > 65535) {
      return fail("Public ports must be between 1 and 65535.");
    }
    if (m.Proto != "tcp" && m.Proto != "udp") {
      return fail("port ranges work for tcp and udp only");
    }
    if (m.PortEnd - m.Port + 1 > kMaxRangePorts) {
      return fail("a range can open at most 1000 ports");
    }
  } else {
    m.PortEnd = 0;
  }
  for (const model::Target& t : m.Targets) {
    if (t.Port + (m.LastPort() - m.Port) > 65535) {
      return fail(
          "the target ports would run past 65535: each public port maps to the target port plus "
          "the same offset");
    }
  }
  return {};
}

Status checkHostname(const lf::Org& org, model::Mapping& m, const state& st) {
  if (!model::HostBased(m.Proto)) {
    m.Hostname.clear();
    return {};
  }
  if (m.Hostname.empty()) {
    return fail("a hostname is required for http, https and tls ports");
  }
  if (!validHostname(m.Hostname)) {
    return fail("hostname looks invalid (use something like app.example.com or *.example.com)");
  }
  if (!hostnameAllowed(st, org.ID, m.Hostname)) {
    return fail(format(
        "%s isn't under one of your domains; add the domain on the Domains tab first", m.Hostname));
  }
  return {};
}

// Whether every id is in the set made by `collect`, which is only called when there are ids.
template <class Collect>
bool allIn(const std::vector<std::string>& ids, Collect collect) {
  if (ids.empty()) {
    return true;
  }
  KeyedStringSet known = collect();
  return std::all_of(ids.begin(), ids.end(),
                     [&](const std::string& id) { return known.contains(id); });
}

KeyedStringSet orgRoleIDs(const state& st, std::string_view orgID) {
  KeyedStringSet ids;
  for (const Role& r : st.Roles) {
    if (r.OrgID == orgID) {
      ids.insert(r.ID);
    }
  }
  return ids;
}

KeyedStringSet orgMemberIDs(const state& st, std::string_view orgID) {
  KeyedStringSet ids;
  for (const Member& x : st.Members) {
    if (x.OrgID == orgID) {
      ids.insert(x.UserID);
    }
  }
  return ids;
}

Status checkRules(const std::vector<model::Rule>& rules) {
  for (const model::Rule& r : rules) {
    if (auto ok = checkBounds({textBound("each rule's value", r.Value, limits::kTextChars)}); !ok) {
      return ok;
    }
    if (r.Action != "allow" && r.Action != "deny") {
      return fail("rule action must be allow or deny");
    }
    if (r.Match == "ip") {
      if (!canonicalIP(r.Value) && !isCIDR(r.Value)) {
        return fail(format("%q is not an IP address or CIDR range", r.Value));
      }
    } else if (r.Match == "path") {
      if (!r.Value.starts_with("/")) {
        return fail("path rules must start with /");
      }
    } else {
      return fail("rule match must be path or ip");
    }
  }
  return {};
}

// Each entry a plain address or "*@" and a host name: the only forms a visitor's address can
// be matched against.
Status checkAllowedMails(const std::vector<std::string>& mails) {
  for (const std::string& entry : mails) {
    bool pattern = entry.starts_with("*@") && mailHostName(std::string_view(entry).substr(2));
    if (!pattern && !plainMailAddress(entry)) {
      return fail(
          format("%q is not an address like name@example.com or a domain like *@example.com",
                 cutValidUTF8(entry, 64)));
    }
  }
  return {};
}

// What a person would type, before any other work on the mapping. A mapping without a name is
// named after its host name, so a name may be as long as one and still pass the next time.
Status checkSizes(const model::Mapping& m) {
  const model::Auth& a = m.Auth;
  return checkBounds(
      {textBound("name", m.Name, limits::kHostnameChars), listBound("targets", m.Targets.size()),
       listBound("rules", m.Rules.size()), listBound("allowedRoles", a.AllowedRoles.size()),
       listBound("allowedUsers", a.AllowedUsers.size()),
       listBound("allowedMails", a.AllowedMails.size()),
       entriesBound("allowedRoles", a.AllowedRoles), entriesBound("allowedUsers", a.AllowedUsers),
       entriesBound("allowedMails", a.AllowedMails),
       textBound("rewriteHost", m.RewriteHost, limits::kTextChars),
       textBound("healthPath", m.HealthPath, limits::kTextChars)});
}

Status checkAccess(const lf::Org& org, model::Mapping& m, const state& st) {
  bool webSite = model::Web(m.Proto) && !m.IsRedirect();
  if (!webSite) {
    m.Auth = model::Auth{};
    m.Rules.clear();
    m.RewriteHost.clear();
    m.RedirectHTTP = false;
    m.BackendHTTPS = false;
    m.HealthPath.clear();
    if (m.IsRedirect()) {
      m.HealthSeconds = -1;
    }
    return {};
  }
  model::Auth& a = m.Auth;
  a.AllowedRoles = listFromCSV(a.AllowedRoles);
  a.AllowedUsers = listFromCSV(a.AllowedUsers);
  a.AllowedMails = listFromCSV(a.AllowedMails);
  // An entry may hold several, separated by commas.
  if (auto ok = checkBounds({listBound("allowedRoles", a.AllowedRoles.size()),
                             listBound("allowedUsers", a.AllowedUsers.size()),
                             listBound("allowedMails", a.AllowedMails.size()),
                             entriesBound("allowedRoles", a.AllowedRoles, limits::kNameChars),
                             entriesBound("allowedUsers", a.AllowedUsers, limits::kNameChars),
                             entriesBound("allowedMails", a.AllowedMails, limits::kAddressChars)});
      !ok) {
    return ok;
  }
  if (!allIn(a.AllowedRoles, [&] { return orgRoleIDs(st, org.ID); })) {
    return fail("an allowed role doesn't belong to this organization");
  }
  if (!allIn(a.AllowedUsers, [&] { return orgMemberIDs(st, org.ID); })) {
    return fail("an allowed user isn't a member of this organization");
  }
  if (auto ok = checkAllowedMails(a.AllowedMails); !ok) {
    return ok;
  }
  if (a.Email && a.AllowedMails.empty()) {
    return fail("email codes need at least one allowed address (or *@example.com)");
  }
  if (a.SessionHours < 0 || a.SessionHours > kMaxSessionHours) {
    return fail("session length must be between 1 hour and 90 days");
  }
  if (auto ok = checkRules(m.Rules); !ok) {
    return ok;
  }
  m.RewriteHost = trimmed(m.RewriteHost);
  if (m.Proto != "https") {
    m.RedirectHTTP = false;
  }
  if (!m.HealthPath.empty() && !m.HealthPath.starts_with("/")) {
    return fail("health check path must start with /");
  }
  return {};
}

bool plainTCPOn80(const model::Mapping& m) {
  return transport(m) == "tcp" && !model::Web(m.Proto) && containsPort(m, 80);
}

// The mapping's side of the collision checks, worked out once rather than per other mapping.
struct PortUse {
  const model::Mapping& m;
  std::string_view transport;
  bool wild;
  bool hostBased;
  bool web;
  bool redirectsHTTP;  // an https mapping that also answers plain HTTP on TCP port 80
  bool plainOn80;      // a plain TCP listener whose ports include 80
};

// First pass on one mapping o that is on the same edge, overlaps in address and intersects in
// ports: the same transport collides unless the two share the port by hostname.
Status portCollision(const PortUse& u, const model::Mapping& o) {
  const model::Mapping& m = u.m;
  if (transport(o) != u.transport) {
    return {};
  }
  bool sameProto = o.Proto == m.Proto;
  bool sameBind = o.BindIP == m.BindIP;
  if (sameProto && u.hostBased && sameBind && o.Hostname != m.Hostname) {
    return {};
  }
  if (sameProto && u.web && !sameBind && isWild(o.BindIP) != u.wild) {
    return {};
  }
  return fail(format("%s port %s on %s is already used by %q. Choose another port or address.",
                     upper(u.transport), portLabel(m), o.BindIP, o.Name));
}

// Second pass on one mapping o of the same edge and an overlapping address: an https mapping
// that redirects plain HTTP also holds TCP port 80.
Status port80Conflict(const PortUse& u, const model::Mapping& o) {
  if (u.redirectsHTTP && plainTCPOn80(o)) {
    return fail(
        format("Redirecting HTTP to HTTPS also uses TCP port 80 on %s, which %q uses. Turn the "
               "redirect off or choose another port for %q.",
               o.BindIP, o.Name, o.Name));
  }
  if (u.plainOn80 && o.Proto == "https" && o.RedirectHTTP) {
    return fail(format(
        "TCP port 80 on %s is also used by %q to redirect HTTP to HTTPS. Choose another port, "
        "or turn that redirect off.",
        o.BindIP, o.Name));
  }
  return {};
}

// Both collision passes in one walk over the mappings, as this is the part of validation that
// grows with their number. A first-pass collision with any mapping wins over a second-pass
// conflict with any other, whatever their order in the list, so the latter is only kept until
// the walk ends. The integer tests come first: they rule out nearly every mapping.
Status checkCollisions(const model::Mapping& m, const state& st) {
  const PortUse u{m,
                  transport(m),
                  isWild(m.BindIP),
                  model::HostBased(m.Proto),
                  model::Web(m.Proto),
                  m.Proto == "https" && m.RedirectHTTP,
                  plainTCPOn80(m)};
  Status port80;
  for (const model::Mapping& o : st.Mappings) {
    bool ports = rangesIntersect(m, o);
    // Necessary for a second-pass conflict (the two cases exclude each other).
    bool on80 = (u.redirectsHTTP && containsPort(o, 80)) || (u.plainOn80 && o.RedirectHTTP);
    if (!ports && !on80) {
      continue;
    }
    if (o.EdgeID != m.EdgeID || o.ID == m.ID ||
        (!u.wild && o.BindIP != m.BindIP && !isWild(o.BindIP))) {
      continue;
    }
    if (ports) {
      if (auto ok = portCollision(u, o); !ok) {
        return ok;
      }
    }
    if (on80 && port80) {
      port80 = port80Conflict(u, o);
    }
  }
  return port80;
}

Status checkShape(const lf::Org& org, model::Mapping& m, const state& st) {
  static const std::vector<std::string> kProtos = {"tcp", "udp", "http", "https", "tls"};
  if (std::find(kProtos.begin(), kProtos.end(), m.Proto) == kProtos.end()) {
    return fail("protocol must be tcp, udp, http, https or tls");
  }
  const model::Edge* edge = findByID(st.Edges, m.EdgeID);
  if (edge == nullptr || !edgeAllowedFor(*edge, org.ID)) {
    return fail("choose an edge");
  }
  if (trimmed(m.RedirectTo).empty()) {
    m.RedirectTo.clear();
    m.RedirectPermanent = false;
    m.RedirectKeepPath = false;
  } else {
    if (!model::Web(m.Proto)) {
      return fail("only websites (http or https) can redirect");
    }
    m.Targets.clear();
  }
  if (!m.IsRedirect() && m.Targets.empty()) {
    return fail("add at least one target");
  }
  if (m.Proto == "udp" && m.Targets.size() > 1) {
    return fail("udp ports support one target");
  }
  if (auto ok = checkTargets(org, m, st); !ok) {
    return ok;
  }
  if (m.BindIP.empty()) {
    m.BindIP = "0.0.0.0";
  }
  auto bind = canonicalIP(m.BindIP);
  if (!bind) {
    return fail("bind IP is not a valid address");
  }
  m.BindIP = *bind;
  return checkPorts(m);
}

}  // namespace

Result<std::vector<std::string>> normalizeTags(const std::vector<std::string>& tags) {
  std::vector<std::string> kept;
  std::vector<std::string> folded;
  bool tooMany = false;
  for (const std::string& raw : tags) {
    std::string tag = collapseSpaces(raw);
    if (tag.empty()) {
      continue;
    }
    // Past the limit the answer is a refusal and only its message is still open: a later tag
    // may be too long or hold a forbidden character. Repeats need no lookup then, as their
    // first form passed the same checks; before, they are looked up among at most kMaxTags
    // folded forms, so the work stays linear in the input.
    std::string key;
    if (!tooMany) {
      key = lower(tag);
      if (std::find(folded.begin(), folded.end(), key) != folded.end()) {
        continue;
      }
    }
    if (auto ok = checkTag(tag); !ok) {
      return fail(ok.error());
    }
    if (tooMany || kept.size() == kMaxTags) {
      tooMany = true;
      continue;
    }
    kept.push_back(std::move(tag));
    folded.push_back(std::move(key));
  }
  if (tooMany) {
    return fail("Use at most 10 tags.");
  }
  return kept;
}

std::vector<std::string> listFromCSV(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  // `seen` holds views of the kept entries, so `out` must never reallocate.
  out.reserve(list.size());
  KeyedStringSet seen;
  seen.reserve(list.size());
  for (const std::string& entry : list) {
    std::string v = lowerTrimmed(entry);
    if (v.empty()) {
      continue;
    }
    out.push_back(std::move(v));
    if (!seen.insert(out.back()).second) {
      out.pop_back();
    }
  }
  return out;
}

bool isWild(std::string_view addr) {
  if (addr == "0.0.0.0" || addr == "::") {
    return true;
  }
  // Every spelling of an unspecified address starts with "0" or ":"; skip parsing the rest.
  return !addr.empty() && (addr.front() == '0' || addr.front() == ':') && isUnspecifiedIP(addr);
}

bool overlap(std::string_view a, std::string_view b) { return a == b || isWild(a) || isWild(b); }

std::string portLabel(const model::Mapping& m) {
  if (m.LastPort() > m.Port) {
    return format("%d-%d", m.Port, m.LastPort());
  }
  return std::to_string(m.Port);
}

Result<std::string> cleanRedirect(const model::Mapping& m) {
  std::string text = trimmed(m.RedirectTo);
  // Blanks are judged by the second rule below, so parse a copy with them escaped.
  std::string forParse;
  for (char c : text) {
    forParse +=
        (c == ' ' || c == '\t' || c == '\r' || c == '\n') ? std::string("%20") : std::string(1, c);
  }
  // Any URI with a scheme, a fragment included; schemes are compared without regard to case.
  auto url = boost::urls::parse_uri(forParse);
  std::string scheme = url ? lower(url->scheme()) : std::string();
  if (!url || (scheme != "http" && scheme != "https") || url->host_address().empty() ||
      url->has_userinfo()) {
    return fail("Redirect to a full address such as https://www.example.com/.");
  }
  if (text.size() > kMaxRedirectLength || text.find_first_of(" \t\r\n$") != std::string::npos) {
    return fail("The redirect address is too long or contains spaces or a dollar sign.");
  }
  // "host:" with nothing after the colon names no port, so the scheme's own applies.
  std::string port =
      !url->port().empty() ? std::string(url->port()) : (scheme == "http" ? "80" : "443");
  bool self = scheme == m.Proto && lower(url->host_address()) == lower(m.Hostname) &&
              port == std::to_string(m.Port);
  if (self) {
    std::string path = url->path();
    if (m.RedirectKeepPath || path.empty() || path == "/") {
      return fail("That redirect would send visitors back to the same address.");
    }
  }
  return text;
}

Status validateMapping(const lf::Org& org, model::Mapping& m, const state& st) {
  m.Name = trimmed(m.Name);
  if (auto ok = checkSizes(m); !ok) {
    return ok;
  }
  auto tags = normalizeTags(m.Tags);
  if (!tags) {
    return fail(tags.error());
  }
  m.Tags = std::move(*tags);
  m.Hostname = lowerTrimmed(m.Hostname);
  m.OrgID = org.ID;
  if (auto ok = checkShape(org, m, st); !ok) {
    return ok;
  }
  if (auto ok = checkHostname(org, m, st); !ok) {
    return ok;
  }
  if (!m.ProxyProtocol.empty()) {
    if (m.ProxyProtocol != "v1" && m.ProxyProtocol != "v2") {
      return fail("PROXY protocol must be v1, v2 or off");
    }
    if (m.Proto != "tcp" && m.Proto != "tls") {
      return fail(
          "the PROXY protocol is for tcp and tls ports (web ports already pass the client address "
          "in X-Forwarded-For)");
    }
  }
  if (m.IsRedirect()) {
    auto target = cleanRedirect(m);
    if (!target) {
      return fail(target.error());
    }
    m.RedirectTo = std::move(*target);
  }
  if (auto ok = checkAccess(org, m, st); !ok) {
    return ok;
  }
  if (m.HealthSeconds != 0 && m.HealthSeconds != -1 &&
      (m.HealthSeconds < 5 || m.HealthSeconds > 3600)) {
    return fail("The health check interval must be 5 to 3600 seconds, or off.");
  }
  if (auto ok = checkCollisions(m, st); !ok) {
    return ok;
  }
  if (m.Name.empty()) {
    m.Name = m.Hostname.empty() ? format("%s %s:%s", m.Proto, m.BindIP, portLabel(m)) : m.Hostname;
  }
  return {};
}

}  // namespace lf
