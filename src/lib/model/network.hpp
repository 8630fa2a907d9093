#pragma once
// The network records shared by the server and the agents: edges, sites, domains and the
// mappings that publish services through them, with the small pure functions on them that
// every party must compute identically. Plain values; the functions are reentrant.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/codec.hpp"
#include "base/time.hpp"

namespace lf::model {

// A public machine running the edge agent; it accepts internet traffic and forwards it through
// WireGuard tunnels.
struct Edge {
  std::string ID;
  std::string Name;
  std::string Token;
  std::string AuthKey;
  std::string TunnelAddr;
  std::string TunnelIP;
  std::string PublicKey;
  std::vector<std::string> OrgIDs;
  std::vector<std::string> IPs;
  Time LastSeen;
  std::string Version;
  bool AutoUpdate = false;
  std::string UpdateID;
  std::string UpdateMsg;
};

constexpr auto fieldsOf(const Edge*) {
  return std::tuple{json::field("id", &Edge::ID),
                    json::field("name", &Edge::Name),
                    json::field("token", &Edge::Token, json::omitEmpty | json::sealed),
                    json::field("authKey", &Edge::AuthKey, json::omitEmpty | json::sealed),
                    json::field("tunnelAddr", &Edge::TunnelAddr),
                    json::field("tunnelIp", &Edge::TunnelIP),
                    json::field("publicKey", &Edge::PublicKey),
                    json::field("orgIds", &Edge::OrgIDs),
                    json::field("ips", &Edge::IPs),
                    json::field("lastSeen", &Edge::LastSeen),
                    json::field("version", &Edge::Version, json::omitEmpty),
                    json::field("autoUpdate", &Edge::AutoUpdate, json::omitEmpty),
                    json::field("updateId", &Edge::UpdateID, json::omitEmpty),
                    json::field("updateMsg", &Edge::UpdateMsg, json::omitEmpty)};
}

// A private network where a site agent runs next to the services it publishes, or the
// built-in local site of an edge (the edge's own machine).
struct Site {
  std::string ID;
  std::string OrgID;
  std::string Name;
  std::string Token;
  std::vector<std::string> Connected;
  Time LastSeen;
  bool Local = false;
  std::string EdgeID;
  std::vector<std::string> Tags;
  std::string TunnelIP;
  std::string PublicKey;
  std::string Version;
  bool AutoUpdate = false;
  std::string UpdateID;
  std::string UpdateMsg;
};

constexpr auto fieldsOf(const Site*) {
  return std::tuple{json::field("id", &Site::ID),
                    json::field("orgId", &Site::OrgID),
                    json::field("name", &Site::Name),
                    json::field("token", &Site::Token, json::omitEmpty | json::sealed),
                    json::field("connected", &Site::Connected),
                    json::field("lastSeen", &Site::LastSeen),
                    json::field("local", &Site::Local),
                    json::field("edgeId", &Site::EdgeID, json::omitEmpty),
                    json::field("tags", &Site::Tags, json::omitEmpty),
                    json::field("tunnelIp", &Site::TunnelIP, json::omitEmpty),
                    json::field("publicKey", &Site::PublicKey, json::omitEmpty),
                    json::field("version", &Site::Version, json::omitEmpty),
                    json::field("autoUpdate", &Site::AutoUpdate, json::omitEmpty),
                    json::field("updateId", &Site::UpdateID, json::omitEmpty),
                    json::field("updateMsg", &Site::UpdateMsg, json::omitEmpty)};
}

// A DNS domain an organization owns; web hostnames must lie under one.
struct Domain {
  std::string ID;
  std::string OrgID;
  std::string Name;
  std::string EdgeID;
  std::string IP;
  std::string Note;
};

constexpr auto fieldsOf(const Domain*) {
  return std::tuple{json::field("id", &Domain::ID),     json::field("orgId", &Domain::OrgID),
                    json::field("name", &Domain::Name), json::field("edgeId", &Domain::EdgeID),
                    json::field("ip", &Domain::IP),     json::field("note", &Domain::Note)};
}

// One backend of a mapping, reached from a site.
struct Target {
  std::string SiteID;
  std::string Host;
  int64_t Port = 0;
};

constexpr auto fieldsOf(const Target*) {
  return std::tuple{json::field("siteId", &Target::SiteID), json::field("host", &Target::Host),
                    json::field("port", &Target::Port)};
}

// The visitor access policy of a web mapping.
struct Auth {
  bool SSO = false;
  bool Password = false;
  bool Pin = false;
  bool Email = false;
  std::vector<std::string> AllowedRoles;
  std::vector<std::string> AllowedUsers;
  std::vector<std::string> AllowedMails;
  int64_t SessionHours = 0;

  // True when visitors must sign in by at least one method; SessionHours alone is not one.
  bool Protected() const { return SSO || Password || Pin || Email; }
};

constexpr auto fieldsOf(const Auth*) {
  return std::tuple{json::field("sso", &Auth::SSO),
                    json::field("password", &Auth::Password),
                    json::field("pin", &Auth::Pin),
                    json::field("email", &Auth::Email),
                    json::field("allowedRoles", &Auth::AllowedRoles),
                    json::field("allowedUsers", &Auth::AllowedUsers),
                    json::field("allowedMails", &Auth::AllowedMails),
                    json::field("sessionHours", &Auth::SessionHours)};
}

// A request rule of a web mapping; the first rule that matches decides.
struct Rule {
  std::string Action;
  std::string Match;
  std::string Value;
};

constexpr auto fieldsOf(const Rule*) {
  return std::tuple{json::field("action", &Rule::Action), json::field("match", &Rule::Match),
                    json::field("value", &Rule::Value)};
}

// One published service: a public port (and hostname for web and TLS) on an edge, forwarded
// to targets behind sites, or a web redirect.
struct Mapping {
  std::string ID;
  std::string OrgID;
  std::string Name;
  std::string Proto;
  std::string EdgeID;
  std::string BindIP;
  int64_t Port = 0;
  int64_t PortEnd = 0;
  std::string Hostname;
  std::vector<Target> Targets;
  bool Enabled = false;
  std::vector<std::string> Tags;
  std::string ProxyProtocol;
  std::string RedirectTo;
  bool RedirectPermanent = false;
  bool RedirectKeepPath = false;
  model::Auth Auth;
  int64_t AuthEpoch = 0;
  std::vector<Rule> Rules;
  bool RedirectHTTP = false;
  bool BackendHTTPS = false;
  std::string RewriteHost;
  std::string HealthPath;
  int64_t HealthSeconds = 0;

  bool IsRedirect() const { return !RedirectTo.empty(); }
  // The last public port; a PortEnd not above Port means a single port.
  int64_t LastPort() const { return PortEnd > Port ? PortEnd : Port; }
};

constexpr auto fieldsOf(const Mapping*) {
  return std::tuple{json::field("id", &Mapping::ID),
                    json::field("orgId", &Mapping::OrgID),
                    json::field("name", &Mapping::Name),
                    json::field("proto", &Mapping::Proto),
                    json::field("edgeId", &Mapping::EdgeID),
                    json::field("bindIp", &Mapping::BindIP),
                    json::field("port", &Mapping::Port),
                    json::field("portEnd", &Mapping::PortEnd, json::omitEmpty),
                    json::field("hostname", &Mapping::Hostname, json::omitEmpty),
                    json::field("targets", &Mapping::Targets),
                    json::field("enabled", &Mapping::Enabled),
                    json::field("tags", &Mapping::Tags, json::omitEmpty),
                    json::field("proxyProtocol", &Mapping::ProxyProtocol, json::omitEmpty),
                    json::field("redirectTo", &Mapping::RedirectTo, json::omitEmpty),
                    json::field("redirectPermanent", &Mapping::RedirectPermanent, json::omitEmpty),
                    json::field("redirectKeepPath", &Mapping::RedirectKeepPath, json::omitEmpty),
                    json::field("auth", &Mapping::Auth),
                    json::field("authEpoch", &Mapping::AuthEpoch),
                    json::field("rules", &Mapping::Rules),
                    json::field("redirectHttp", &Mapping::RedirectHTTP),
                    json::field("backendHttps", &Mapping::BackendHTTPS),
                    json::field("rewriteHost", &Mapping::RewriteHost),
                    json::field("healthPath", &Mapping::HealthPath),
                    json::field("healthSeconds", &Mapping::HealthSeconds)};
}

// True for the protocols served by hostname over HTTP: "http" and "https".
bool Web(std::string_view proto);

// True for the protocols that carry a hostname and share a port by it: the web ones and "tls".
bool HostBased(std::string_view proto);

// True when host equals pattern, or pattern is "*." + D and host lies strictly under D
// (x.D, x.y.D; never D itself). Comparison is exact: the caller lowers the host's case.
bool HostMatches(std::string_view pattern, std::string_view host);

}  // namespace lf::model
