#pragma once
// The server's own records (accounts, organizations, settings, sharing, alerting and audit),
// persisted unless said otherwise, each a plain struct with its JSON field table. The records
// shared with the agents live in lib/model. Plain values; guard them as the state that holds
// them.

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/codec.hpp"
#include "base/time.hpp"

namespace lf {

// ---- accounts ------------------------------------------------------------------------------

// A person who can sign in to the dashboard.
struct User {
  std::string ID;
  std::string Email;
  std::string Name;
  std::string PassHash;
  bool ServerAdmin = false;
  std::string TOTPSecret;
  bool TOTPEnabled = false;
  std::vector<std::string> BackupCodes;
  std::string IdP;
  std::string IdPSub;
  Time Created;
};

constexpr auto fieldsOf(const User*) {
  return std::tuple{json::field("id", &User::ID),
                    json::field("email", &User::Email),
                    json::field("name", &User::Name),
                    json::field("passHash", &User::PassHash, json::omitEmpty),
                    json::field("serverAdmin", &User::ServerAdmin),
                    json::field("totpSecret", &User::TOTPSecret, json::omitEmpty | json::sealed),
                    json::field("totpEnabled", &User::TOTPEnabled),
                    json::field("backupCodes", &User::BackupCodes, json::omitEmpty),
                    json::field("idp", &User::IdP, json::omitEmpty),
                    json::field("idpSub", &User::IdPSub, json::omitEmpty),
                    json::field("created", &User::Created)};
}

// A dashboard sign-in; kept under the digest of its token, which only the cookie holds.
struct Session {
  std::string UA;
  std::string UserID;
  Time Expires;
  Time Created;
  std::string IP;
};

constexpr auto fieldsOf(const Session*) {
  return std::tuple{json::field("ua", &Session::UA, json::omitEmpty),
                    json::field("userId", &Session::UserID),
                    json::field("expires", &Session::Expires),
                    json::field("created", &Session::Created), json::field("ip", &Session::IP)};
}

// A bearer key for the API, of one organization or (OrgID empty) of the server.
struct APIKey {
  std::string ID;
  std::string OrgID;
  std::string Name;
  std::string Hash;
  Time Created;
  Time LastUsed;
};

constexpr auto fieldsOf(const APIKey*) {
  return std::tuple{
      json::field("id", &APIKey::ID),           json::field("orgId", &APIKey::OrgID),
      json::field("name", &APIKey::Name),       json::field("hash", &APIKey::Hash),
      json::field("created", &APIKey::Created), json::field("lastUsed", &APIKey::LastUsed)};
}

// An OpenID Connect identity provider people can sign in with.
struct IdP {
  std::string ID;
  std::string Name;
  std::string Issuer;
  std::string ClientID;
  std::string ClientSecret;
  std::string Scopes;
  bool AutoProvision = false;
  std::string OrgID;
  std::string RoleID;
  std::vector<std::string> AllowedDomains;
};

constexpr auto fieldsOf(const IdP*) {
  return std::tuple{json::field("id", &IdP::ID),
                    json::field("name", &IdP::Name),
                    json::field("issuer", &IdP::Issuer),
                    json::field("clientId", &IdP::ClientID),
                    json::field("clientSecret", &IdP::ClientSecret, json::omitEmpty | json::sealed),
                    json::field("scopes", &IdP::Scopes),
                    json::field("autoProvision", &IdP::AutoProvision),
                    json::field("orgId", &IdP::OrgID),
                    json::field("roleId", &IdP::RoleID),
                    json::field("allowedDomains", &IdP::AllowedDomains)};
}

// ---- organizations -------------------------------------------------------------------------

// An organization: the unit that owns sites, mappings and members.
struct Org {
  std::string ID;
  std::string Name;
  bool AllowLocal = false;
  int64_t AlertDebounceMin = 0;
  int64_t AlertRepeatHours = 0;
  int64_t TrafficSpikeFactor = 0;
  int64_t TrafficDailyMB = 0;
};

constexpr auto fieldsOf(const Org*) {
  return std::tuple{json::field("id", &Org::ID),
                    json::field("name", &Org::Name),
                    json::field("allowLocal", &Org::AllowLocal),
                    json::field("alertDebounceMin", &Org::AlertDebounceMin, json::omitEmpty),
                    json::field("alertRepeatHours", &Org::AlertRepeatHours, json::omitEmpty),
                    json::field("trafficSpikeFactor", &Org::TrafficSpikeFactor, json::omitEmpty),
                    json::field("trafficDailyMb", &Org::TrafficDailyMB, json::omitEmpty)};
}

// A role within an organization; Admin holders administer it.
struct Role {
  std::string ID;
  std::string OrgID;
  std::string Name;
  bool Admin = false;
  bool Builtin = false;
};

constexpr auto fieldsOf(const Role*) {
  return std::tuple{json::field("id", &Role::ID), json::field("orgId", &Role::OrgID),
                    json::field("name", &Role::Name), json::field("admin", &Role::Admin),
                    json::field("builtin", &Role::Builtin)};
}

// A user's membership of an organization, identified by the pair user and organization.
struct Member {
  std::string UserID;
  std::string OrgID;
  std::string RoleID;
};

constexpr auto fieldsOf(const Member*) {
  return std::tuple{json::field("userId", &Member::UserID), json::field("orgId", &Member::OrgID),
                    json::field("roleId", &Member::RoleID)};
}

// A pending invitation to join an organization; only the token's hash is kept.
struct Invite {
  std::string ID;
  std::string OrgID;
  std::string Email;
  std::string RoleID;
  std::string TokenHash;
  Time Expires;
  Time Created;
};

constexpr auto fieldsOf(const Invite*) {
  return std::tuple{json::field("id", &Invite::ID),
                    json::field("orgId", &Invite::OrgID),
                    json::field("email", &Invite::Email),
                    json::field("roleId", &Invite::RoleID),
                    json::field("tokenHash", &Invite::TokenHash),
                    json::field("expires", &Invite::Expires),
                    json::field("created", &Invite::Created)};
}

// ---- settings ------------------------------------------------------------------------------

// The submission server the server sends its own mail through.
struct SMTP {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Pass;
  std::string From;
  std::string Mode;
};

constexpr auto fieldsOf(const SMTP*) {
  return std::tuple{json::field("host", &SMTP::Host),
                    json::field("port", &SMTP::Port),
                    json::field("user", &SMTP::User),
                    json::field("pass", &SMTP::Pass, json::omitEmpty | json::sealed),
                    json::field("from", &SMTP::From),
                    json::field("mode", &SMTP::Mode)};
}

// Synchronisation of mappings to monitors on an external monitoring server.
struct VintrelSync {
  bool Enabled = false;
  std::string URL;
  std::string Token;
  std::string PolicyID;
  bool Public = false;
  bool AllowPrivate = false;
  std::map<std::string, std::string> Monitors;  // mapping id → monitor id
};

constexpr auto fieldsOf(const VintrelSync*) {
  return std::tuple{json::field("enabled", &VintrelSync::Enabled),
                    json::field("url", &VintrelSync::URL),
                    json::field("token", &VintrelSync::Token, json::sealed),
                    json::field("policyId", &VintrelSync::PolicyID),
                    json::field("public", &VintrelSync::Public),
                    json::field("allowPrivate", &VintrelSync::AllowPrivate),
                    json::field("monitors", &VintrelSync::Monitors, json::omitEmpty)};
}

// The outcome of the last monitor synchronisation; kept in memory only.
struct VintrelStatus {
  lf::Time At;
  std::string Error;
  int64_t Monitors = 0;
};

constexpr auto fieldsOf(const VintrelStatus*) {
  return std::tuple{json::field("at", &VintrelStatus::At),
                    json::field("error", &VintrelStatus::Error),
                    json::field("monitors", &VintrelStatus::Monitors)};
}

// The server-wide settings.
struct Settings {
  std::string DashboardURL;
  std::string AcmeEmail;
  bool AcmeStaging = false;
  lf::SMTP SMTP;
  VintrelSync Vintrel;
  std::string SelfEdgeID;
};

constexpr auto fieldsOf(const Settings*) {
  return std::tuple{json::field("dashboardUrl", &Settings::DashboardURL),
                    json::field("acmeEmail", &Settings::AcmeEmail),
                    json::field("acmeStaging", &Settings::AcmeStaging),
                    json::field("smtp", &Settings::SMTP),
                    json::field("vintrel", &Settings::Vintrel),
                    json::field("selfEdgeId", &Settings::SelfEdgeID, json::omitEmpty)};
}

// ---- mappings: visitor secrets, sharing, traffic -------------------------------------------

// The password and PIN hashes of a protected mapping, kept apart from the mapping itself.
struct Secret {
  std::string PasswordHash;
  std::string PinHash;
};

constexpr auto fieldsOf(const Secret*) {
  return std::tuple{json::field("passwordHash", &Secret::PasswordHash, json::omitEmpty),
                    json::field("pinHash", &Secret::PinHash, json::omitEmpty)};
}

// A link that lets its holder open one protected mapping without signing in.
struct ShareLink {
  std::string ID;
  std::string MappingID;
  std::string OrgID;
  std::string Name;
  std::string TokenHash;
  Time Expires;
  int64_t MaxUses = 0;
  int64_t Uses = 0;
  Time Created;
};

constexpr auto fieldsOf(const ShareLink*) {
  return std::tuple{json::field("id", &ShareLink::ID),
                    json::field("mappingId", &ShareLink::MappingID),
                    json::field("orgId", &ShareLink::OrgID),
                    json::field("name", &ShareLink::Name),
                    json::field("tokenHash", &ShareLink::TokenHash),
                    json::field("expires", &ShareLink::Expires),
                    json::field("maxUses", &ShareLink::MaxUses),
                    json::field("uses", &ShareLink::Uses),
                    json::field("created", &ShareLink::Created)};
}

// The running traffic totals of one mapping.
struct Total {
  int64_t Conns = 0;
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
};

constexpr auto fieldsOf(const Total*) {
  return std::tuple{json::field("conns", &Total::Conns), json::field("bytesIn", &Total::BytesIn),
                    json::field("bytesOut", &Total::BytesOut)};
}

// ---- alerting and audit --------------------------------------------------------------------

// Where alerts of an organization (or, OrgID empty, of the server) are sent.
struct AlertChannel {
  std::string ID{};
  std::string OrgID{};
  std::string Name{};
  std::string Kind{};
  std::string Target{};
  std::string Format{};
  std::string Token{};
  std::string Topic{};
  std::string Policy{};
  bool AllowPrivate = false;
  bool Enabled = false;
};

constexpr auto fieldsOf(const AlertChannel*) {
  return std::tuple{json::field("id", &AlertChannel::ID),
                    json::field("orgId", &AlertChannel::OrgID),
                    json::field("name", &AlertChannel::Name),
                    json::field("kind", &AlertChannel::Kind),
                    json::field("target", &AlertChannel::Target, json::sealed),
                    json::field("format", &AlertChannel::Format),
                    json::field("token", &AlertChannel::Token, json::sealed),
                    json::field("topic", &AlertChannel::Topic),
                    json::field("policy", &AlertChannel::Policy),
                    json::field("allowPrivate", &AlertChannel::AllowPrivate),
                    json::field("enabled", &AlertChannel::Enabled)};
}

// One line of the audit log; ID is the row number.
struct AuditEntry {
  int64_t ID = 0;
  lf::Time Time;
  std::string OrgID;
  std::string Actor;
  std::string Action;
  std::string Detail;
};

constexpr auto fieldsOf(const AuditEntry*) {
  return std::tuple{json::field("id", &AuditEntry::ID),
                    json::field("time", &AuditEntry::Time),
                    json::field("orgId", &AuditEntry::OrgID, json::omitEmpty),
                    json::field("actor", &AuditEntry::Actor),
                    json::field("action", &AuditEntry::Action),
                    json::field("detail", &AuditEntry::Detail, json::omitEmpty)};
}

}  // namespace lf
