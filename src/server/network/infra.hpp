#pragma once
// Pure pieces of the edge, site and domain feature that other features share: the online rule,
// the view of an edge shown to people, the WireGuard endpoint check, domain overlap and the
// clean-up of the services a site reports. Pure functions; callers that pass records of the
// state hold mu.

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/codec.hpp"
#include "base/time.hpp"
#include "lib/model/model.hpp"

namespace lf {

// An agent is online while its last contact is less than 60 seconds old.
bool recentlySeen(Time lastSeen);

// An edge as people see it; the fields after Online only in the full view.
struct EdgeView {
  std::string ID;
  std::string Name;
  std::vector<std::string> IPs;
  bool Online = false;
  std::string TunnelAddr;
  std::string Token;
  std::vector<std::string> OrgIDs;
  std::string Version;
  bool AutoUpdate = false;
  bool UpdatePending = false;
  std::string UpdateMsg;
};

constexpr auto fieldsOf(const EdgeView*) {
  using json::field;
  using json::omitEmpty;
  return std::tuple{field("id", &EdgeView::ID),
                    field("name", &EdgeView::Name),
                    field("ips", &EdgeView::IPs),
                    field("online", &EdgeView::Online),
                    field("tunnelAddr", &EdgeView::TunnelAddr, omitEmpty),
                    field("token", &EdgeView::Token, omitEmpty),
                    field("orgIds", &EdgeView::OrgIDs, omitEmpty),
                    field("version", &EdgeView::Version, omitEmpty),
                    field("autoUpdate", &EdgeView::AutoUpdate, omitEmpty),
                    field("updatePending", &EdgeView::UpdatePending, omitEmpty),
                    field("updateMsg", &EdgeView::UpdateMsg, omitEmpty)};
}

// `online` by the edge's last contact wherever it was heard (edgeOnlineLocked).
EdgeView viewEdge(const model::Edge& edge, bool online, bool full);

// host:port with a non-empty host (IPv6 in brackets) and a decimal port 1 to 65535.
bool validAddr(std::string_view endpoint);

// a equals b, or one lies under the other at a dot boundary.
bool domainsOverlap(std::string_view a, std::string_view b);

// What is kept of a site's reported services: at most 500 entries with an IP address and a
// port 1 to 65535, rebuilt with bounded texts.
std::vector<model::DiscoveredService> cleanDiscovered(
    const std::vector<model::DiscoveredService>& reported);

}  // namespace lf
