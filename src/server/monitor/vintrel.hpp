#pragma once
// Synchronisation of mappings to monitors on the external monitoring server: the settings
// check used when the server settings are saved, and the monitor each mapping should have.
// Pure functions.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/codec.hpp"
#include "lib/model/network.hpp"
#include "server/state/records.hpp"
#include "server/state/state.hpp"

namespace lf {

// Normalises new synchronisation settings against the stored ones: trims the address (without
// trailing "/"), the policy and the token; keeps the stored token when the new one is empty and
// the remembered monitors unless the address changed. When synchronisation is on, the address
// must be http(s) with a host and a token must be set.
Status cleanVintrel(VintrelSync& next, const VintrelSync& stored);

// The monitor one mapping should have.
struct wantedMonitor {
  std::string Name;
  std::string Kind;    // "http" or "tcp"
  std::string Target;  // a URL, or host:port
  int64_t IntervalS = 0;
  std::string Expect;  // accepted status range, or empty for the monitor's default
  bool operator==(const wantedMonitor&) const = default;
};

// The public address at which to reach a mapping on the edge: the bind address when it is a
// specific IP, else the edge's first public reported address, its first private one, or the
// host of its tunnel address; empty when there is none.
std::string vintrelEdgeHost(const model::Edge& edge, std::string_view bindIP);

// The monitor of an enabled, health-checked mapping that is no redirect and no UDP port, on
// the edge given (null when the edge is gone); nullopt when it should have none.
std::optional<wantedMonitor> monitorFor(const model::Mapping& m, const model::Edge* edge);

// Every mapping's monitor, by mapping id.
std::map<std::string, wantedMonitor> desiredMonitors(const state& st);

// The monitor object sent to the monitoring server: every key always present.
json::Value monitorObject(const wantedMonitor& wanted, const VintrelSync& settings);

}  // namespace lf
