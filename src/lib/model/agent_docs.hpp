#pragma once
// The documents exchanged with the agents: the configurations the server serves to edges and
// sites, the reports they post back, and the parts those are built from. Plain values.

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/codec.hpp"
#include "lib/model/mail.hpp"
#include "lib/model/network.hpp"

namespace lf::model {

// The health of one target of a mapping, as an edge sees it.
struct TargetHealth {
  bool Healthy = false;
  std::string Detail;

  bool operator==(const TargetHealth&) const = default;
};

constexpr auto fieldsOf(const TargetHealth*) {
  return std::tuple{json::field("healthy", &TargetHealth::Healthy),
                    json::field("detail", &TargetHealth::Detail, json::omitEmpty)};
}

// What an edge reports for one mapping it serves; Targets[k] belongs to the mapping's target k.
struct MappingStatus {
  std::string Error;
  std::string Cert;
  std::vector<TargetHealth> Targets;

  bool operator==(const MappingStatus&) const = default;
};

constexpr auto fieldsOf(const MappingStatus*) {
  return std::tuple{json::field("error", &MappingStatus::Error),
                    json::field("cert", &MappingStatus::Cert, json::omitEmpty),
                    json::field("targets", &MappingStatus::Targets, json::omitEmpty)};
}

// A site an edge accepts as a WireGuard peer.
struct WGPeer {
  std::string SiteID;
  std::string PublicKey;
  std::string IP;
};

constexpr auto fieldsOf(const WGPeer*) {
  return std::tuple{json::field("siteId", &WGPeer::SiteID),
                    json::field("publicKey", &WGPeer::PublicKey), json::field("ip", &WGPeer::IP)};
}

// The configuration document served to an edge.
struct EdgeConfig {
  int64_t Version = 0;
  std::string EdgeID;
  std::string AuthKey;
  std::string Dashboard;
  std::vector<Mapping> Mappings;
  std::string TunnelIP;
  std::vector<WGPeer> Peers;
  std::vector<std::string> Local;
  std::string AcmeEmail;
  bool AcmeStages = false;
  std::string UpdateID;
  std::vector<MailPolicy> MailEgress;
};

constexpr auto fieldsOf(const EdgeConfig*) {
  return std::tuple{json::field("version", &EdgeConfig::Version),
                    json::field("edgeId", &EdgeConfig::EdgeID),
                    json::field("authKey", &EdgeConfig::AuthKey),
                    json::field("dashboard", &EdgeConfig::Dashboard),
                    json::field("mappings", &EdgeConfig::Mappings),
                    json::field("tunnelIp", &EdgeConfig::TunnelIP),
                    json::field("peers", &EdgeConfig::Peers),
                    json::field("local", &EdgeConfig::Local),
                    json::field("acmeEmail", &EdgeConfig::AcmeEmail),
                    json::field("acmeStaging", &EdgeConfig::AcmeStages),
                    json::field("updateId", &EdgeConfig::UpdateID, json::omitEmpty),
                    json::field("mailEgress", &EdgeConfig::MailEgress)};
}

// An edge a site builds a tunnel to.
struct EdgeRef {
  std::string ID;
  std::string Name;
  std::string Endpoint;
  std::string PublicKey;
  std::string IP;
};

constexpr auto fieldsOf(const EdgeRef*) {
  return std::tuple{json::field("id", &EdgeRef::ID), json::field("name", &EdgeRef::Name),
                    json::field("endpoint", &EdgeRef::Endpoint),
                    json::field("publicKey", &EdgeRef::PublicKey), json::field("ip", &EdgeRef::IP)};
}

// The configuration document served to a site.
struct SiteConfig {
  int64_t Version = 0;
  std::string SiteID;
  std::string TunnelIP;
  std::vector<EdgeRef> Edges;
  std::string UpdateID;
  std::vector<MailSpec> MailEgress;
};

constexpr auto fieldsOf(const SiteConfig*) {
  return std::tuple{json::field("version", &SiteConfig::Version),
                    json::field("siteId", &SiteConfig::SiteID),
                    json::field("tunnelIp", &SiteConfig::TunnelIP),
                    json::field("edges", &SiteConfig::Edges),
                    json::field("updateId", &SiteConfig::UpdateID, json::omitEmpty),
                    json::field("mailEgress", &SiteConfig::MailEgress)};
}

// Traffic of one mapping from one client address within a report.
struct SourceStat {
  std::string IP;
  int64_t Conns = 0;
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
};

constexpr auto fieldsOf(const SourceStat*) {
  return std::tuple{json::field("ip", &SourceStat::IP), json::field("conns", &SourceStat::Conns),
                    json::field("bytesIn", &SourceStat::BytesIn),
                    json::field("bytesOut", &SourceStat::BytesOut)};
}

// Traffic of one mapping since the previous report.
struct Stat {
  int64_t Conns = 0;
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  std::vector<SourceStat> Sources;
};

constexpr auto fieldsOf(const Stat*) {
  return std::tuple{json::field("conns", &Stat::Conns), json::field("bytesIn", &Stat::BytesIn),
                    json::field("bytesOut", &Stat::BytesOut),
                    json::field("sources", &Stat::Sources, json::omitEmpty)};
}

// A port of a container: inside the container and, when published, on the host.
struct ContainerPort {
  int64_t Private = 0;
  int64_t Public = 0;
  std::string Type;
};

constexpr auto fieldsOf(const ContainerPort*) {
  return std::tuple{json::field("private", &ContainerPort::Private),
                    json::field("public", &ContainerPort::Public, json::omitEmpty),
                    json::field("type", &ContainerPort::Type)};
}

// A container on the machine of a site or edge.
struct Container {
  std::string ID;
  std::string Name;
  std::string Image;
  std::string State;
  std::vector<ContainerPort> Ports;
  std::map<std::string, std::string> Networks;
};

constexpr auto fieldsOf(const Container*) {
  return std::tuple{
      json::field("id", &Container::ID),       json::field("name", &Container::Name),
      json::field("image", &Container::Image), json::field("state", &Container::State),
      json::field("ports", &Container::Ports), json::field("networks", &Container::Networks)};
}

// A network service a site agent found locally or by scanning.
struct DiscoveredService {
  std::string Host;
  int64_t Port = 0;
  std::string Proto;
  std::string Service;
  std::string Detail;
  std::string Source;
};

constexpr auto fieldsOf(const DiscoveredService*) {
  return std::tuple{json::field("host", &DiscoveredService::Host),
                    json::field("port", &DiscoveredService::Port),
                    json::field("proto", &DiscoveredService::Proto),
                    json::field("service", &DiscoveredService::Service, json::omitEmpty),
                    json::field("detail", &DiscoveredService::Detail, json::omitEmpty),
                    json::field("source", &DiscoveredService::Source)};
}

// The report an edge posts: its addresses, the state of its mappings, traffic and checks.
struct EdgeReport {
  std::vector<std::string> IPs;
  std::string PublicKey;
  std::map<std::string, MappingStatus> Status;
  std::map<std::string, Stat> Stats;
  double StatsSeconds = 0;
  std::vector<Container> Containers;
  std::map<std::string, MailCheck> MailChecks;
  std::string Version;
  bool AutoUpdate = false;
  std::string UpdateMsg;
  std::string UpdateID;
  std::string UpdateStage;
  int64_t UpdatePct = 0;
  std::vector<std::string> UpdateLog;
};

constexpr auto fieldsOf(const EdgeReport*) {
  return std::tuple{json::field("ips", &EdgeReport::IPs),
                    json::field("publicKey", &EdgeReport::PublicKey),
                    json::field("status", &EdgeReport::Status),
                    json::field("stats", &EdgeReport::Stats),
                    json::field("statsSeconds", &EdgeReport::StatsSeconds, json::omitEmpty),
                    json::field("containers", &EdgeReport::Containers),
                    json::field("mailChecks", &EdgeReport::MailChecks),
                    json::field("version", &EdgeReport::Version, json::omitEmpty),
                    json::field("autoUpdate", &EdgeReport::AutoUpdate, json::omitEmpty),
                    json::field("updateMsg", &EdgeReport::UpdateMsg, json::omitEmpty),
                    json::field("updateId", &EdgeReport::UpdateID, json::omitEmpty),
                    json::field("updateStage", &EdgeReport::UpdateStage, json::omitEmpty),
                    json::field("updatePct", &EdgeReport::UpdatePct, json::omitEmpty),
                    json::field("updateLog", &EdgeReport::UpdateLog, json::omitEmpty)};
}

// The report a site posts: its tunnels, relay errors (relay id → last run error), containers
// and discovered services.
struct SiteReport {
  std::string PublicKey;
  std::map<std::string, std::string> MailEgress;
  std::vector<std::string> Connected;
  std::vector<Container> Containers;
  std::vector<DiscoveredService> Discovered;
  std::string Version;
  bool AutoUpdate = false;
  std::string UpdateMsg;
  std::string UpdateID;
  std::string UpdateStage;
  int64_t UpdatePct = 0;
  std::vector<std::string> UpdateLog;
};

constexpr auto fieldsOf(const SiteReport*) {
  return std::tuple{json::field("publicKey", &SiteReport::PublicKey),
                    json::field("mailEgress", &SiteReport::MailEgress),
                    json::field("connected", &SiteReport::Connected),
                    json::field("containers", &SiteReport::Containers),
                    json::field("discovered", &SiteReport::Discovered, json::omitEmpty),
                    json::field("version", &SiteReport::Version, json::omitEmpty),
                    json::field("autoUpdate", &SiteReport::AutoUpdate, json::omitEmpty),
                    json::field("updateMsg", &SiteReport::UpdateMsg, json::omitEmpty),
                    json::field("updateId", &SiteReport::UpdateID, json::omitEmpty),
                    json::field("updateStage", &SiteReport::UpdateStage, json::omitEmpty),
                    json::field("updatePct", &SiteReport::UpdatePct, json::omitEmpty),
                    json::field("updateLog", &SiteReport::UpdateLog, json::omitEmpty)};
}

}  // namespace lf::model
