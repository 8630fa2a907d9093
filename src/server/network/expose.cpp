// Temporary exposures over the API: create (a companion site and a mapping placed on the first
// candidate edge that accepts it), list, get, renew and withdraw. Every read sweeps the expired
// ones first, so an answer never shows an exposure that has run out.

#include "server/network/expose.hpp"

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>

#include "base/crypto.hpp"
#include "base/hostport.hpp"
#include "base/text.hpp"
#include "server/core/agent_presence.hpp"
#include "server/core/write_lock.hpp"
#include "server/http/input_limits.hpp"
#include "server/http/reply.hpp"
#include "server/network/edges.hpp"
#include "server/network/expose_clock.hpp"
#include "server/network/expose_parts.hpp"
#include "server/network/infra.hpp"
#include "server/network/mapping_secrets.hpp"
#include "server/network/netrules.hpp"
#include "server/network/publicurl.hpp"
#include "server/network/tunnelip.hpp"
#include "server/network/validate.hpp"

namespace lf {

namespace {

constexpr int64_t kMinTTL = 30;
constexpr int64_t kMaxTTL = 86400;
constexpr std::chrono::seconds kDefaultTTL{300};
constexpr size_t kMaxSlug = 20;
constexpr size_t kMaxExposures = 20;
constexpr int kTCPPortAttempts = 60;
constexpr std::string_view kNoSuchExposure = "no such exposure (it may have expired)";
constexpr std::string_view kNoDomain =
    "no domain is set up for this edge; add one on the Domains tab, or give a hostname";

struct ExposeAuth {
  std::string Password;
  std::string Pin;
  bool SSO = false;
};
constexpr auto fieldsOf(const ExposeAuth*) {
  return std::tuple{json::field("password", &ExposeAuth::Password),
                    json::field("pin", &ExposeAuth::Pin), json::field("sso", &ExposeAuth::SSO)};
}

struct ExposeIn {
  std::string Proto;
  std::string Name;
  std::string EdgeID;
  std::string Hostname;
  int64_t Port = 0;
  std::string TargetHost;
  int64_t TargetPort = 0;
  int64_t TTLSeconds = 0;
  std::optional<ExposeAuth> Auth;
};
constexpr auto fieldsOf(const ExposeIn*) {
  using json::field;
  return std::tuple{field("proto", &ExposeIn::Proto),
                    field("name", &ExposeIn::Name),
                    field("edgeId", &ExposeIn::EdgeID),
                    field("hostname", &ExposeIn::Hostname),
                    field("port", &ExposeIn::Port),
                    field("targetHost", &ExposeIn::TargetHost),
                    field("targetPort", &ExposeIn::TargetPort),
                    field("ttlSeconds", &ExposeIn::TTLSeconds),
                    field("auth", &ExposeIn::Auth)};
}

struct RenewIn {
  int64_t TTLSeconds = 0;
};
constexpr auto fieldsOf(const RenewIn*) {
  return std::tuple{json::field("ttlSeconds", &RenewIn::TTLSeconds)};
}

// A request that passed the checks made before the lock.
struct Checked {
  ExposeIn in;
  std::chrono::seconds ttl{0};
  HashedSecrets secrets;
  std::string slug;
};

// A number drawn uniformly below n (n > 0), by rejection so no value is favoured.
uint32_t uniformBelow(uint32_t n) {
  const uint32_t limit = UINT32_MAX - UINT32_MAX % n;
  for (;;) {
    std::string bytes = randomBytes(sizeof(uint32_t));
    uint32_t v = 0;
    std::memcpy(&v, bytes.data(), sizeof v);
    if (v < limit) {
      return v % n;
    }
  }
}

// The organization's edges that may carry the exposure, in list order: only the named one when
// an edge is named (online or not), otherwise every online one.
std::vector<const model::Edge*> exposeEdges(Server& srv, std::string_view orgID,
                                            std::string_view edgeID) REQUIRES(srv.mu) {
  std::vector<const model::Edge*> edges;
  for (const model::Edge& e : srv.st.Edges) {
    bool wanted = edgeID.empty() ? edgeOnlineLocked(srv, e) : e.ID == edgeID;
    if (wanted && edgeAllowedFor(e, orgID)) {
      edges.push_back(&e);
    }
  }
  return edges;
}

const model::Mapping* orgExposure(const state& st, std::string_view orgID, std::string_view id) {
  for (const model::Mapping& m : st.Mappings) {
    if (m.ID == id && m.OrgID == orgID && hasEphemeralTag(m.Tags)) {
      return &m;
    }
  }
  return nullptr;
}

size_t exposureCount(const state& st, std::string_view orgID) {
  size_t n = 0;
  for (const model::Mapping& m : st.Mappings) {
    n += m.OrgID == orgID && hasEphemeralTag(m.Tags) ? 1 : 0;
  }
  return n;
}

ExposeOut exposeViewLocked(Server& srv, const model::Mapping& m, const model::Edge* edge)
    REQUIRES(srv.mu) {
  ExposeOut out;
  out.ID = m.ID;
  out.Proto = m.Proto;
  out.URL = publicURL(m);
  out.Host = m.Hostname;
  out.Port = m.Port;
  out.Hostname = m.Hostname;
  out.Protected = m.Auth.Protected();
  if (out.Host.empty() && edge != nullptr) {
    auto split = splitHostPort(edge->TunnelAddr);
    out.Host = split ? split->first : edge->TunnelAddr;
  }
  if (auto it = srv.exposures->ends.find(m.ID); it != srv.exposures->ends.end()) {
    out.ExpiresAt = it->second;
  }
  if (auto status = srv.presence->mappingStatus(m.ID)) {
    out.Live = status->Error.empty();
    out.Error = status->Error;
  }
  return out;
}

ExposeOut viewOfLocked(Server& srv, const model::Mapping& m) REQUIRES(srv.mu) {
  return exposeViewLocked(srv, m, findByID(srv.st.Edges, m.EdgeID));
}

// The first attempt that validates, or the error of the last one.
Result<model::Mapping> firstValid(const lf::Org& org, const state& st, const model::Mapping& base,
                                  int attempts,
                                  const std::function<void(model::Mapping&, int)>& vary) {
  Error last("no attempt was made");
  for (int i = 0; i < attempts; ++i) {
    model::Mapping m = base;
    vary(m, i);
    if (auto ok = validateMapping(org, m, st); ok) {
      return m;
    } else {
      last = ok.error();
    }
  }
  return fail(last);
}

// The hostnames to try on the edge: the one asked for, or a fresh name under each of the
// organization's domains on that edge.
std::vector<std::string> hostnameCandidates(const state& st, std::string_view orgID,
                                            const Checked& c, std::string_view edgeID) {
  if (!c.in.Hostname.empty()) {
    return {lower(c.in.Hostname)};
  }
  std::vector<std::string> names;
  for (const model::Domain& d : st.Domains) {
    if (d.OrgID == orgID && d.EdgeID == edgeID) {
      names.push_back(format("%s-%s.%s", c.slug, randHex(2), d.Name));
    }
  }
  return names;
}

// The exposure's mapping as the edge would take it, or why the edge does not.
Result<model::Mapping> placeOnEdge(const lf::Org& org, const state& st, const Checked& c,
                                   const std::string& siteID, const model::Edge& edge) {
  model::Mapping base;
  base.Enabled = true;
  base.HealthSeconds = -1;
  base.Name = "expose " + c.slug;
  base.Proto = c.in.Proto;
  base.EdgeID = edge.ID;
  base.Tags = {std::string(kEphemeralTag)};
  base.Targets = {{siteID, c.in.TargetHost, c.in.TargetPort}};
  if (c.in.Proto == "tcp") {
    if (c.in.Port != 0) {
      base.Port = c.in.Port;
      return firstValid(org, st, base, 1, [](model::Mapping&, int) {});
    }
    return firstValid(org, st, base, kTCPPortAttempts,
                      [](model::Mapping& m, int) { m.Port = 20000 + uniformBelow(10000); });
  }
  base.Port = c.in.Port != 0 ? c.in.Port : (c.in.Proto == "http" ? 80 : 443);
  if (c.in.Auth) {
    base.Auth.Password = c.secrets.password.has_value();
    base.Auth.Pin = c.secrets.pin.has_value();
    base.Auth.SSO = c.in.Auth->SSO;
  }
  std::vector<std::string> names = hostnameCandidates(st, org.ID, c, edge.ID);
  if (names.empty()) {
    return fail(std::string(kNoDomain));
  }
  return firstValid(org, st, base, static_cast<int>(names.size()),
                    [&](model::Mapping& m, int i) { m.Hostname = names[static_cast<size_t>(i)]; });
}

// Reads and checks the request and hashes its password and PIN; false after answering.
bool checkRequest(http::Request& req, http::Response& res, Checked& c) {
  if (!decode(res, req, c.in) ||
      !withinBounds(res, {textBound("name", c.in.Name),
                          textBound("targetHost", c.in.TargetHost, limits::kTextChars)})) {
    return false;
  }
  auto ttl = exposeTTL(c.in.TTLSeconds);
  if (!ttl) {
    fail(res, 400, ttl.error().message());
    return false;
  }
  c.ttl = *ttl;
  if (c.in.Proto != "http" && c.in.Proto != "https" && c.in.Proto != "tcp") {
    fail(res, 400, "proto must be http, https or tcp");
    return false;
  }
  if (c.in.TargetHost.empty()) {
    c.in.TargetHost = "127.0.0.1";
  }
  if (c.in.Auth) {
    if (c.in.Proto == "tcp") {
      fail(res, 400, "login protection works for http and https only");
      return false;
    }
    SecretInput given;
    if (!c.in.Auth->Password.empty()) {
      given.NewPassword = c.in.Auth->Password;
    }
    if (!c.in.Auth->Pin.empty()) {
      given.NewPin = c.in.Auth->Pin;
    }
    auto hashed = hashSecrets(given);
    if (!hashed) {
      fail(res, 400, hashed.error().message());
      return false;
    }
    c.secrets = std::move(*hashed);
  }
  c.slug = exposeSlug(c.in.Name);
  return true;
}

// The companion site the exposure's site agent connects as.
model::Site companionSite(std::string_view orgID, const std::string& slug) {
  model::Site site;
  site.ID = newID();
  site.OrgID = orgID;
  site.Name = "expose " + slug;
  site.Token = randHex(24);
  site.Tags = {std::string(kEphemeralTag)};
  return site;
}

// Places the exposure on the first candidate edge that takes it and answers; on failure takes
// the companion site away again and answers the last edge's reason.
void placeLocked(Server& srv, http::Response& res, const orgCtx& ctx, Checked& c,
                 const std::vector<const model::Edge*>& edges, const model::Site& site)
    REQUIRES(srv.mu) {
  std::string lastError;
  for (const model::Edge* edge : edges) {
    auto placed = placeOnEdge(ctx.Org, srv.st, c, site.ID, *edge);
    if (!placed) {
      lastError = placed.error().message();
      continue;
    }
    model::Mapping& m = *placed;
    m.ID = newID();
    applySecretsLocked(srv, m, c.secrets.password, c.secrets.pin);
    srv.st.Mappings.push_back(m);
    srv.touched.add(m);
    srv.touched.add(site);
    srv.exposures->ends[m.ID] = Time::now().add(c.ttl.count() * srv.opts.ExposeSecond);
    if (auto bumped = srv.bumpTouched(); !bumped) {
      srv.exposures->ends.erase(m.ID);
      stored(res, bumped);
      return;
    }
    srv.audit(ctx.Org.ID, ctx.Actor, "expose.create", m.Name + " on " + portLabel(m));
    ExposeOut out = exposeViewLocked(srv, m, findByID(srv.st.Edges, m.EdgeID));
    out.SiteToken = site.Token;
    out.Lanterfell = srv.st.Settings.DashboardURL;
    writeJSON(res, 200, out);
    return;
  }
  std::erase_if(srv.st.Sites, [&](const model::Site& s) { return s.ID == site.ID; });
  fail(res, 400, lastError);
}

}  // namespace

std::string exposeSlug(std::string_view name) {
  std::string slug;
  for (char ch : name) {
    char c = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug += c;
    } else if (!slug.empty() && slug.back() != '-') {
      slug += '-';
    }
  }
  auto trimDashes = [](std::string& s) {
    while (!s.empty() && s.back() == '-') {
      s.pop_back();
    }
    while (!s.empty() && s.front() == '-') {
      s.erase(0, 1);
    }
  };
  trimDashes(slug);
  if (slug.size() > kMaxSlug) {
    slug.resize(kMaxSlug);
    trimDashes(slug);
  }
  return slug.empty() ? "expose" : slug;
}

Result<std::chrono::seconds> exposeTTL(int64_t seconds) {
  if (seconds == 0) {
    return kDefaultTTL;
  }
  if (seconds < kMinTTL || seconds > kMaxTTL) {
    return fail(format("ttlSeconds must be between %d and %d", kMinTTL, kMaxTTL));
  }
  return std::chrono::seconds(seconds);
}

void createExpose(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  Checked c;
  if (!checkRequest(req, res, c)) {
    return;
  }
  WriteLock lock(srv);
  if (orgStillAllowedLocked(srv, ctx, res) == nullptr) {
    return;
  }
  if (!stored(res, sweepExposedLocked(srv))) {
    return;
  }
  std::vector<const model::Edge*> edges = exposeEdges(srv, ctx.Org.ID, c.in.EdgeID);
  if (edges.empty()) {
    fail(res, 409, "no edge is online for this organization");
    return;
  }
  if (exposureCount(srv.st, ctx.Org.ID) >= kMaxExposures) {
    fail(res, 429, "too many active exposures; stop one first");
    return;
  }
  model::Site site = companionSite(ctx.Org.ID, c.slug);
  site.TunnelIP = allocIPLocked(srv);
  if (site.TunnelIP.empty()) {
    fail(res, 507, "tunnel address space is full");
    return;
  }
  srv.st.Sites.push_back(site);
  placeLocked(srv, res, ctx, c, edges, site);
}

void listExposes(Server& srv, http::Request&, http::Response& res, const orgCtx& ctx) {
  WriteLock lock(srv);
  if (!stored(res, sweepExposedLocked(srv))) {
    return;
  }
  std::vector<ExposeOut> views;
  for (const model::Mapping& m : srv.st.Mappings) {
    if (m.OrgID == ctx.Org.ID && hasEphemeralTag(m.Tags)) {
      views.push_back(viewOfLocked(srv, m));
    }
  }
  writeJSON(res, 200, views);
}

void getExpose(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  WriteLock lock(srv);
  if (!stored(res, sweepExposedLocked(srv))) {
    return;
  }
  const model::Mapping* m = orgExposure(srv.st, ctx.Org.ID, req.param("id"));
  if (m == nullptr) {
    fail(res, 404, kNoSuchExposure);
    return;
  }
  writeJSON(res, 200, viewOfLocked(srv, *m));
}

void renewExpose(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  RenewIn in;
  if (!req.body.empty() && !decode(res, req, in)) {
    return;
  }
  auto ttl = exposeTTL(in.TTLSeconds);
  if (!ttl) {
    fail(res, 400, ttl.error().message());
    return;
  }
  WriteLock lock(srv);
  if (orgStillAllowedLocked(srv, ctx, res) == nullptr) {
    return;
  }
  if (!stored(res, sweepExposedLocked(srv))) {
    return;
  }
  const model::Mapping* m = orgExposure(srv.st, ctx.Org.ID, req.param("id"));
  if (m == nullptr) {
    fail(res, 404, kNoSuchExposure);
    return;
  }
  // The expiry is kept in memory only: nothing to save or announce.
  srv.exposures->ends[m->ID] = Time::now().add(ttl->count() * srv.opts.ExposeSecond);
  writeJSON(res, 200, viewOfLocked(srv, *m));
}

void deleteExpose(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  WriteLock lock(srv);
  if (orgStillAllowedLocked(srv, ctx, res) == nullptr) {
    return;
  }
  const model::Mapping* m = orgExposure(srv.st, ctx.Org.ID, req.param("id"));
  if (m != nullptr) {
    std::string name = m->Name;
    removeExposureLocked(srv, m->ID);
    if (!stored(res, srv.bumpTouched())) {
      return;
    }
    srv.audit(ctx.Org.ID, ctx.Actor, "expose.delete", name);
  }
  writeOK(res);
}

}  // namespace lf
