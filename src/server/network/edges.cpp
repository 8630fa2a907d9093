// Edges: the public machines that run the edge agent. Server administrators create, change and
// delete them; every identified caller lists the edges it may use. Creating an edge makes its
// credentials, its tunnel address and its built-in local site; deleting one removes everything
// that depends on it.

#include <algorithm>
#include <charconv>
#include <chrono>

#include "base/crypto.hpp"
#include "base/hostport.hpp"
#include "base/text.hpp"
#include "server/core/agent_presence.hpp"
#include "server/core/cascade.hpp"
#include "server/core/write_lock.hpp"
#include "server/http/input_limits.hpp"
#include "server/http/reply.hpp"
#include "server/network/edges.hpp"
#include "server/network/infra.hpp"
#include "server/network/netrules.hpp"
#include "server/network/tunnelip.hpp"

namespace lf {

namespace {

constexpr auto kOnlineWindow = std::chrono::seconds(60);
constexpr std::string_view kLocalSuffix = " (this machine)";
constexpr std::string_view kBadEndpoint =
    "WireGuard endpoint must look like host:port (the edge's public address and UDP port)";

// The fields of an edge that people set; everything else is made or reported.
struct EdgeInput {
  std::string Name;
  std::string TunnelAddr;
  std::vector<std::string> OrgIDs;
};
constexpr auto fieldsOf(const EdgeInput*) {
  return std::tuple{json::field("name", &EdgeInput::Name),
                    json::field("tunnelAddr", &EdgeInput::TunnelAddr),
                    json::field("orgIds", &EdgeInput::OrgIDs)};
}

// Reads and checks what needs no state; false when the reply is already written.
bool readEdgeInput(http::Request& req, http::Response& res, EdgeInput& in) {
  if (!decode(res, req, in)) {
    return false;
  }
  if (!requireName(res, in.Name)) {
    return false;
  }
  if (!withinBounds(res, {textBound("tunnelAddr", in.TunnelAddr, limits::kTextChars),
                          listBound("orgIds", in.OrgIDs.size())})) {
    return false;
  }
  if (!validAddr(in.TunnelAddr)) {
    fail(res, 400, kBadEndpoint);
    return false;
  }
  return true;
}

std::string localSiteName(std::string_view edgeName) {
  return std::string(edgeName) + std::string(kLocalSuffix);
}

}  // namespace

bool recentlySeen(Time lastSeen) { return Time::now().add(-kOnlineWindow).before(lastSeen); }

bool edgeOnlineLocked(Server& srv, const model::Edge& edge) {
  return recentlySeen(srv.presence->lastContact(edge.ID, edge.LastSeen));
}

EdgeView viewEdge(const model::Edge& edge, bool online, bool full) {
  EdgeView v;
  v.ID = edge.ID;
  v.Name = edge.Name;
  v.IPs = edge.IPs;
  v.Online = online;
  if (full) {
    v.TunnelAddr = edge.TunnelAddr;
    v.Token = edge.Token;
    v.OrgIDs = edge.OrgIDs;
    v.Version = edge.Version;
    v.AutoUpdate = edge.AutoUpdate;
    v.UpdatePending = !edge.UpdateID.empty();
    v.UpdateMsg = edge.UpdateMsg;
  }
  return v;
}

bool validAddr(std::string_view endpoint) {
  auto split = splitHostPort(endpoint);
  if (!split || split->first.empty()) {
    return false;
  }
  const std::string& port = split->second;
  if (port.empty() ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

model::Edge addEdgeLocked(Server& srv, const std::string& name, const std::string& tunnelAddr,
                          const std::vector<std::string>& orgIDs) {
  model::Edge edge;
  edge.ID = newID();
  edge.Name = name;
  edge.Token = randHex(24);
  edge.AuthKey = randHex(32);
  edge.TunnelAddr = tunnelAddr;
  // Empty when the plan is full; the backfill at the next start fills it once one is free.
  edge.TunnelIP = allocIPLocked(srv);
  edge.OrgIDs = orgIDs;
  srv.st.Edges.push_back(edge);
  srv.touched.add(edge);

  model::Site local;
  local.ID = newID();
  local.Name = localSiteName(edge.Name);
  local.Local = true;
  local.EdgeID = edge.ID;
  srv.st.Sites.push_back(local);
  srv.touched.add(local);
  return edge;
}

void listEdges(Server& srv, http::Request& req, http::Response& res) {
  auto p = signedInCaller(srv, req, res);
  if (!p) {
    return;
  }
  std::vector<EdgeView> list;
  {
    MutexLock lock(srv.mu);
    // An organization key sees its organization's edges, a server administrator every edge,
    // a user the edges of the organizations the user belongs to.
    bool full = false;
    std::vector<std::string> orgs;
    if (p->Key && !p->Key->OrgID.empty()) {
      orgs.push_back(p->Key->OrgID);
    } else if (p->User.ServerAdmin) {
      full = true;
    } else {
      for (const Member& m : srv.st.Members) {
        if (m.UserID == p->User.ID) {
          orgs.push_back(m.OrgID);
        }
      }
    }
    for (const model::Edge& e : srv.st.Edges) {
      bool visible = full || std::any_of(orgs.begin(), orgs.end(), [&](const std::string& o) {
                       return edgeAllowedFor(e, o);
                     });
      if (visible) {
        list.push_back(viewEdge(e, edgeOnlineLocked(srv, e), full));
      }
    }
  }
  writeJSON(res, 200, list);
}

void createEdge(Server& srv, http::Request& req, http::Response& res, const principal& p) {
  EdgeInput in;
  if (!readEdgeInput(req, res, in)) {
    return;
  }
  WriteLock lock(srv);
  if (!allOrgsKnown(srv.st, in.OrgIDs)) {
    fail(res, 400, "unknown organization in the allowed list");
    return;
  }
  model::Edge edge = addEdgeLocked(srv, in.Name, in.TunnelAddr, in.OrgIDs);
  if (!stored(res, srv.bumpTouched())) {
    return;
  }
  srv.audit("", p.User.Email, "edge.create", edge.Name);
  writeJSON(res, 200, viewEdge(edge, edgeOnlineLocked(srv, edge), true));
}

void updateEdge(Server& srv, http::Request& req, http::Response& res, const principal&) {
  EdgeInput in;
  if (!readEdgeInput(req, res, in)) {
    return;
  }
  WriteLock lock(srv);
  if (!allOrgsKnown(srv.st, in.OrgIDs)) {
    fail(res, 400, "unknown organization in the allowed list");
    return;
  }
  model::Edge* edge = findByID(srv.st.Edges, req.param("id"));
  if (edge == nullptr) {
    fail(res, 404, "no such edge");
    return;
  }
  edge->Name = in.Name;
  edge->TunnelAddr = in.TunnelAddr;
  edge->OrgIDs = in.OrgIDs;
  srv.touched.add(*edge);
  for (model::Site& s : srv.st.Sites) {
    if (s.Local && s.EdgeID == edge->ID) {
      s.Name = localSiteName(edge->Name);
      srv.touched.add(s);
    }
  }
  EdgeView view = viewEdge(*edge, edgeOnlineLocked(srv, *edge), true);
  if (!stored(res, srv.bumpTouched())) {
    return;
  }
  writeJSON(res, 200, view);
}

void deleteEdge(Server& srv, http::Request& req, http::Response& res, const principal& p) {
  std::string id(req.param("id"));
  WriteLock lock(srv);
  model::Edge* edge = findByID(srv.st.Edges, id);
  if (edge == nullptr) {
    fail(res, 404, "no such edge");
    return;
  }
  std::string name = edge->Name;
  deleteEdgeLocked(srv, id);
  if (!stored(res, srv.bumpTouched())) {
    return;
  }
  srv.audit("", p.User.Email, "edge.delete", name);
  writeOK(res);
}

}  // namespace lf
