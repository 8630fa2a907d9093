#pragma once
// The self edge: with a self domain set, the server keeps one edge of its own (with its local
// site) for an edge agent on the same machine, hands that agent its token through a private
// file in the data directory, and adds a dashboard mapping to that edge's document only. The
// mapping is computed afresh from the options and the state, never stored. Used under mu.

#include <optional>
#include <string_view>

#include "lib/model/network.hpp"
#include "server/core/server.hpp"

namespace lf {

inline constexpr std::string_view kSelfEdgeFile = "self-edge.env";
inline constexpr std::string_view kSelfMappingID = "lanterfell-dashboard";

// The dashboard mapping of the edge, or none when the edge is not the self edge (or there is
// no self domain, no usable listen address or no local site to forward from).
std::optional<model::Mapping> selfMapping(Server& srv, const model::Edge& edge) REQUIRES(srv.mu);

}  // namespace lf
