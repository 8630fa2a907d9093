/*
 * Plays an edge agent: it turns configuration documents into mappings served on loopback ports,
 * and what happened to them into reports. The AgentLoop hands each body to applyBody(), which
 * decodes it for apply(); there servingFor() decides per mapping whether it can be served, and the
 * outcome lands in served_, status_ and doc_. report() reads these back for the loop's posts. mu_
 * is held through a whole apply() or report(), so a report does not mix two documents.
 */
#include "standins/edge_agent.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "base/crypto.hpp"
#include "base/format.hpp"
#include "base/ipaddr.hpp"
#include "base/json/codec.hpp"

namespace lf::standins {

namespace {

// The stand-in reaches nothing beyond this machine, and tests contact only loopback.
bool loopbackHost(std::string_view host) {
  if (host == "localhost") {
    return true;
  }
  auto ip = canonicalIP(host);
  return ip && (ip->starts_with("127.") || *ip == "::1");
}

}  // namespace

EdgeAgent::EdgeAgent(EdgeAgentOptions options)
    : options_(std::move(options)),
      publicKey_(options_.publicKey.empty() ? newPublicKey() : options_.publicKey),
      sessionKey_(randHex(32)),
      loop_(options_.agent, AgentRole{"/edge/config", "/edge/report",
                                      [this](const std::string& body) { return applyBody(body); },
                                      [this] { return json::encode(report()); }}) {}

EdgeAgent::~EdgeAgent() { loop_.stop(); }

Result<int64_t> EdgeAgent::applyBody(const std::string& body) {
  model::EdgeConfig doc;
  // A body that does not decode leaves the previous document in force, and the loop gets the error
  // in place of a version.
  if (auto st = json::decode(body, doc); !st) {
    return fail(errorf("edge configuration: %w", st.error()));
  }
  apply(doc);
  return doc.Version;
}

Result<Serving> EdgeAgent::servingFor(const model::Mapping& m, const model::EdgeConfig& doc) const {
  if (!m.Enabled) {
    return fail("the mapping is disabled");
  }
  if (m.Proto != "http" || m.IsRedirect()) {
    return fail("the stand-in edge serves only plain http mappings with targets");
  }
  auto reachable = [&](const model::Target& t) {
    if (std::find(doc.Local.begin(), doc.Local.end(), t.SiteID) != doc.Local.end()) {
      return true;
    }
    return options_.reachPeers &&
           std::any_of(doc.Peers.begin(), doc.Peers.end(),
                       [&](const model::WGPeer& p) { return p.SiteID == t.SiteID; });
  };
  // The first reachable target in the mapping's order wins. With Local {A}, Peers {B} and targets
  // B, A, this picks A, or B when reachPeers is set. The host and port checks below then look at
  // that one target and try no other.
  auto local = std::find_if(m.Targets.begin(), m.Targets.end(), reachable);
  if (local == m.Targets.end()) {
    return fail("no target is on this edge's machine, and the stand-in edge has no tunnels");
  }
  if (!loopbackHost(local->Host) || local->Port < 1 || local->Port > 65535) {
    return fail("the stand-in edge forwards only to loopback targets");
  }
  std::string base = doc.Dashboard.empty() ? options_.agent.server : doc.Dashboard;
  return Serving{m, *local, doc.AuthKey, base, sessionKey_};
}

void EdgeAgent::apply(const model::EdgeConfig& doc) {
  MutexLock lock(mu_);
  std::map<std::string, model::MappingStatus> status;
  std::set<std::string> kept;
  for (const model::Mapping& m : doc.Mappings) {
    auto serving = servingFor(m, doc);
    if (!serving) {
      status[m.ID].Error = serving.error().message();
      continue;
    }
    // Updating in place keeps the port, so portFor is asked only for mappings not served yet. It
    // runs with mu_ held and must not call back into methods that take the lock.
    if (auto it = served_.find(m.ID); it != served_.end()) {
      it->second->update(std::move(*serving));
    } else {
      uint16_t port = options_.portFor ? options_.portFor(m) : 0;
      auto opened = ServedMapping::open(std::move(*serving), port);
      if (!opened) {
        status[m.ID].Error = opened.error().message();
        continue;
      }
      served_[m.ID] = std::move(*opened);
    }
    status[m.ID] = model::MappingStatus{};
    kept.insert(m.ID);
  }
  // Mappings that failed above are not in kept, so they go too. With a and b served and a document
  // holding a disabled b and a new c, only c remains.
  std::erase_if(served_, [&](const auto& entry) { return !kept.contains(entry.first); });
  status_ = std::move(status);
  doc_ = doc;
}

model::EdgeConfig EdgeAgent::config() const {
  MutexLock lock(mu_);
  return doc_;
}

std::map<std::string, uint16_t> EdgeAgent::ports() const {
  MutexLock lock(mu_);
  std::map<std::string, uint16_t> out;
  for (const auto& [id, sm] : served_) {
    out[id] = sm->port();
  }
  return out;
}

model::EdgeReport EdgeAgent::report() {
  model::EdgeReport r;
  r.IPs = {"127.0.0.1"};
  r.PublicKey = publicKey_;
  MutexLock lock(mu_);
  putUpdate(r, update_);
  r.Status = status_;
  for (const model::MailPolicy& relay : doc_.MailEgress) {
    // Also called with mu_ held, so the callback must not use config(), ports() or setUpdate().
    if (options_.mailCheck) {
      r.MailChecks[relay.ID] = options_.mailCheck(relay);
    }
  }
  for (const auto& [id, sm] : served_) {
    // Takes the counts away, so a test that calls report() itself leaves them out of the next
    // posted report.
    Traffic t = sm->takeTraffic();
    if (t.requests > 0) {
      r.Stats[id] = model::Stat{t.requests, t.bytesIn, t.bytesOut, {}};
    }
  }
  return r;
}

void EdgeAgent::setUpdate(AgentUpdate update) {
  MutexLock lock(mu_);
  update_ = std::move(update);
}

}  // namespace lf::standins
