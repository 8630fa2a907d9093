/*
 * Keeps the latest site configuration and derives reports from it. The poll loop hands each
 * received body to applyBody(), which decodes and stores it, and calls report() for the body to
 * post. The document and the update fields are shared under mu_, while the options stay fixed
 * after construction.
 */
#include "standins/site_agent.hpp"

#include <utility>

#include "base/format.hpp"
#include "base/json/codec.hpp"

namespace lf::standins {

namespace {

constexpr std::string_view kNoRelays = "the stand-in site runs no mail relays";

// Runs before options_ becomes const, so a generated key stays the same from one report to the
// next.
SiteAgentOptions withKey(SiteAgentOptions o) {
  if (o.publicKey.empty()) {
    o.publicKey = newPublicKey();
  }
  return o;
}

}  // namespace

SiteAgent::SiteAgent(SiteAgentOptions options)
    : options_(withKey(std::move(options))),
      loop_(options_.agent, AgentRole{"/site/config", "/site/report",
                                      [this](const std::string& body) { return applyBody(body); },
                                      [this] { return json::encode(report()); }}) {}

SiteAgent::~SiteAgent() { loop_.stop(); }

Result<int64_t> SiteAgent::applyBody(const std::string& body) {
  model::SiteConfig doc;
  // A body that fails to decode leaves the stored document as it was.
  if (auto st = json::decode(body, doc); !st) {
    return fail(errorf("site configuration: %w", st.error()));
  }
  apply(doc);
  return doc.Version;
}

void SiteAgent::apply(const model::SiteConfig& doc) {
  MutexLock lock(mu_);
  doc_ = doc;
}

model::SiteConfig SiteAgent::config() const {
  MutexLock lock(mu_);
  return doc_;
}

model::SiteReport SiteAgent::report() const {
  model::SiteReport r;
  r.PublicKey = options_.publicKey;
  r.Discovered = options_.discovered;
  MutexLock lock(mu_);
  putUpdate(r, update_);
  // A tunnel needs the edge's key; those are the edges it would be connected to.
  for (const model::EdgeRef& e : doc_.Edges) {
    if (!e.PublicKey.empty()) {
      r.Connected.push_back(e.ID);
    }
  }
  for (const model::MailSpec& relay : doc_.MailEgress) {
    // The callback runs with mu_ held, so it must not call config(), report() or apply() on this
    // agent.
    r.MailEgress[relay.ID] =
        options_.relayError ? options_.relayError(relay) : std::string(kNoRelays);
  }
  return r;
}

void SiteAgent::setUpdate(AgentUpdate update) {
  MutexLock lock(mu_);
  update_ = std::move(update);
}

}  // namespace lf::standins
