#pragma once
// The outbound-mail records shared by the server and the agents: relays, their edge and site
// halves, DKIM keys and the deliverability checks an edge reports. Plain values.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/codec.hpp"
#include "base/time.hpp"

namespace lf::model {

// An outbound mail relay: a site listens for mail and sends it out through an edge.
struct MailEgress {
  std::string ID;
  std::string OrgID;
  std::string Name;
  std::string SiteID;
  std::string EdgeID;
  std::string Listen;
  std::string SourceIP;
  std::string HeloName;
  std::string Smarthost;
  bool RequireTLS = false;
  int64_t RatePerMinute = 0;
  std::string Username;
  std::string Password;
  bool Enabled = false;
};

constexpr auto fieldsOf(const MailEgress*) {
  return std::tuple{json::field("id", &MailEgress::ID),
                    json::field("orgId", &MailEgress::OrgID),
                    json::field("name", &MailEgress::Name),
                    json::field("siteId", &MailEgress::SiteID),
                    json::field("edgeId", &MailEgress::EdgeID),
                    json::field("listen", &MailEgress::Listen),
                    json::field("sourceIp", &MailEgress::SourceIP),
                    json::field("heloName", &MailEgress::HeloName),
                    json::field("smarthost", &MailEgress::Smarthost),
                    json::field("requireTls", &MailEgress::RequireTLS),
                    json::field("ratePerMinute", &MailEgress::RatePerMinute),
                    json::field("username", &MailEgress::Username, json::omitEmpty),
                    json::field("password", &MailEgress::Password, json::omitEmpty | json::sealed),
                    json::field("enabled", &MailEgress::Enabled)};
}

// The key material an edge needs to sign a relay's mail for one domain.
struct DKIMSigner {
  std::string KeyID;
  std::string Domain;
  std::string Selector;
  std::string PrivateKey;
  std::string PublicKey;
};

constexpr auto fieldsOf(const DKIMSigner*) {
  return std::tuple{json::field("keyId", &DKIMSigner::KeyID),
                    json::field("domain", &DKIMSigner::Domain),
                    json::field("selector", &DKIMSigner::Selector),
                    json::field("privateKey", &DKIMSigner::PrivateKey),
                    json::field("publicKey", &DKIMSigner::PublicKey)};
}

// The edge's half of a relay: where mail leaves and how it is signed.
struct MailPolicy {
  std::string ID;
  std::string SiteID;
  std::string SourceIP;
  std::string HeloName;
  std::string Smarthost;
  bool RequireTLS = false;
  int64_t RatePerMinute = 0;
  std::vector<DKIMSigner> DKIM;
};

constexpr auto fieldsOf(const MailPolicy*) {
  return std::tuple{json::field("id", &MailPolicy::ID),
                    json::field("siteId", &MailPolicy::SiteID),
                    json::field("sourceIp", &MailPolicy::SourceIP),
                    json::field("heloName", &MailPolicy::HeloName),
                    json::field("smarthost", &MailPolicy::Smarthost),
                    json::field("requireTls", &MailPolicy::RequireTLS),
                    json::field("ratePerMinute", &MailPolicy::RatePerMinute),
                    json::field("dkim", &MailPolicy::DKIM)};
}

// The site's half of a relay: where it listens and the credentials it accepts.
struct MailSpec {
  std::string ID;
  std::string EdgeID;
  std::string Listen;
  std::string Username;
  std::string Password;
};

constexpr auto fieldsOf(const MailSpec*) {
  return std::tuple{json::field("id", &MailSpec::ID), json::field("edgeId", &MailSpec::EdgeID),
                    json::field("listen", &MailSpec::Listen),
                    json::field("username", &MailSpec::Username, json::omitEmpty),
                    json::field("password", &MailSpec::Password, json::omitEmpty)};
}

// A DKIM signing key of an organization's domain.
struct DKIMKey {
  std::string ID;
  std::string OrgID;
  std::string Domain;
  std::string Selector;
  std::string PrivateKey;
  std::string PublicKey;
  Time Created;
};

constexpr auto fieldsOf(const DKIMKey*) {
  return std::tuple{json::field("id", &DKIMKey::ID),
                    json::field("orgId", &DKIMKey::OrgID),
                    json::field("domain", &DKIMKey::Domain),
                    json::field("selector", &DKIMKey::Selector),
                    json::field("privateKey", &DKIMKey::PrivateKey, json::omitEmpty | json::sealed),
                    json::field("publicKey", &DKIMKey::PublicKey),
                    json::field("created", &DKIMKey::Created)};
}

// The verdict of one DNS check of a sending domain.
struct MailFinding {
  std::string Status;
  std::string Detail;
  std::string Hint;
};

constexpr auto fieldsOf(const MailFinding*) {
  return std::tuple{json::field("status", &MailFinding::Status),
                    json::field("detail", &MailFinding::Detail),
                    json::field("hint", &MailFinding::Hint, json::omitEmpty)};
}

// The SPF, DMARC and MTA-STS findings for one sending domain.
struct DomainCheck {
  MailFinding SPF;
  MailFinding DMARC;
  MailFinding MTASTS;
};

constexpr auto fieldsOf(const DomainCheck*) {
  return std::tuple{json::field("spf", &DomainCheck::SPF),
                    json::field("dmarc", &DomainCheck::DMARC),
                    json::field("mtaSts", &DomainCheck::MTASTS)};
}

// Delivery outcome counts of a relay for one recipient domain.
struct OutcomeCount {
  int64_t Delivered = 0;
  int64_t Deferred = 0;
  int64_t Failed = 0;
};

constexpr auto fieldsOf(const OutcomeCount*) {
  return std::tuple{json::field("delivered", &OutcomeCount::Delivered),
                    json::field("deferred", &OutcomeCount::Deferred),
                    json::field("failed", &OutcomeCount::Failed)};
}

// One recent delivery failure of a relay.
struct OutcomeFailure {
  lf::Time Time;
  std::string Domain;
  int64_t Code = 0;
  std::string Text;
};

constexpr auto fieldsOf(const OutcomeFailure*) {
  return std::tuple{
      json::field("time", &OutcomeFailure::Time), json::field("domain", &OutcomeFailure::Domain),
      json::field("code", &OutcomeFailure::Code), json::field("text", &OutcomeFailure::Text)};
}

// Delivery outcomes of a relay since a point in time.
struct MailOutcomes {
  Time Since;
  int64_t Delivered = 0;
  int64_t Deferred = 0;
  int64_t Failed = 0;
  std::map<std::string, OutcomeCount> ByDomain;
  std::vector<OutcomeFailure> Recent;
};

constexpr auto fieldsOf(const MailOutcomes*) {
  return std::tuple{json::field("since", &MailOutcomes::Since),
                    json::field("delivered", &MailOutcomes::Delivered),
                    json::field("deferred", &MailOutcomes::Deferred),
                    json::field("failed", &MailOutcomes::Failed),
                    json::field("byDomain", &MailOutcomes::ByDomain, json::omitEmpty),
                    json::field("recent", &MailOutcomes::Recent, json::omitEmpty)};
}

// The deliverability check of one relay, as its edge reports it.
struct MailCheck {
  Time CheckedAt;
  std::vector<std::string> PTR;
  bool PTRMatchesHelo = false;
  bool HeloResolves = false;
  std::string Port25;
  std::map<std::string, std::string> DKIM;
  std::map<std::string, DomainCheck> Domains;
  std::vector<std::string> Blocklists;
  int64_t Listable = 0;
  std::optional<MailOutcomes> Outcomes;
};

constexpr auto fieldsOf(const MailCheck*) {
  return std::tuple{json::field("checkedAt", &MailCheck::CheckedAt),
                    json::field("ptr", &MailCheck::PTR),
                    json::field("ptrMatchesHelo", &MailCheck::PTRMatchesHelo),
                    json::field("heloResolves", &MailCheck::HeloResolves),
                    json::field("port25", &MailCheck::Port25),
                    json::field("dkim", &MailCheck::DKIM),
                    json::field("domains", &MailCheck::Domains, json::omitEmpty),
                    json::field("blocklists", &MailCheck::Blocklists, json::omitEmpty),
                    json::field("listable", &MailCheck::Listable, json::omitEmpty),
                    json::field("outcomes", &MailCheck::Outcomes)};
}

}  // namespace lf::model
