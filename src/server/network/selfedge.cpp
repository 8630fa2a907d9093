/*
 * Maintains the server's own edge and derives the dashboard mapping from it. ensureSelfEdge
 * validates the listen address, finds the edge through Settings.SelfEdgeID or creates and saves
 * it, then writes its token to the private file. selfMapping compares an edge with that same
 * setting and builds the mapping on demand. Both parse the address with selfTarget, but a bad one
 * is an error in the first and simply no mapping in the second.
 */
#include "server/network/selfedge.hpp"

#include <charconv>
#include <utility>

#include "base/hostport.hpp"
#include "base/text.hpp"
#include "server/network/edges.hpp"
#include "server/store/datadir.hpp"

namespace lf {

namespace {

constexpr std::string_view kSelfEdgeName = "Lanterfell server";
constexpr std::string_view kTokenFileHeader =
    "# written by Lanterfell for the Strovane on this machine; keep it private\n";

struct ListenAddr {
  std::string host;
  int64_t port = 0;
};

// The host and port of the listen address the dashboard mapping forwards to, or why it has none.
Result<ListenAddr> selfTarget(std::string_view target) {
  auto split = splitHostPortChecked(target);
  if (!split) {
    return fail(Error("LANTERFELL_SELF_DOMAIN needs a listen address like 127.0.0.1:8080: " +
                          split.error().message(),
                      split.error()));
  }
  const auto& [host, port] = *split;
  ListenAddr out{host, 0};
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  // from_chars stops at the first non-digit, so the end must be reached too: "80a" parses as 80
  // but is refused.
  bool decimal = !port.empty() && ec == std::errc() && end == port.data() + port.size();
  if (!decimal || out.port <= 0 || host.empty()) {
    return fail("the dashboard's listen address needs a host and a port");
  }
  return out;
}

}  // namespace

Status Server::ensureSelfEdge() {
  if (opts.SelfDomain.empty()) {
    return {};
  }
  // Checked before anything is created, so a bad address leaves no edge behind.
  if (auto target = selfTarget(opts.SelfTarget); !target) {
    return fail(target.error());
  }
  const model::Edge* self = findByID(st.Edges, st.Settings.SelfEdgeID);
  std::string token;
  if (self != nullptr) {
    token = self->Token;  // left as it is, even when the options have changed since
  } else {
    model::Edge made = addEdgeLocked(*this, std::string(kSelfEdgeName), opts.SelfTunnel, {});
    // The id must be saved along with the edge; without it the next start would find no self edge
    // and add another.
    st.Settings.SelfEdgeID = made.ID;
    if (auto saved = bump(); !saved) {
      return saved;
    }
    token = made.Token;
  }
  // Written on each call that gets this far, so a deleted file comes back with the edge's existing
  // token.
  return writePrivateFile(dir(), std::string(kSelfEdgeFile),
                          std::string(kTokenFileHeader) + "STROVANE_TOKEN=" + token + "\n");
}

std::optional<model::Mapping> selfMapping(Server& srv, const model::Edge& edge) {
  const Options& o = srv.options();
  if (o.SelfDomain.empty() || edge.ID != srv.st.Settings.SelfEdgeID) {
    return std::nullopt;
  }
  auto target = selfTarget(o.SelfTarget);
  if (!target) {
    return std::nullopt;
  }
  const model::Site* local = nullptr;
  for (const model::Site& s : srv.st.Sites) {
    if (s.Local && s.EdgeID == edge.ID) {
      local = &s;
      break;
    }
  }
  if (local == nullptr) {
    return std::nullopt;
  }
  model::Mapping m;
  m.ID = std::string(kSelfMappingID);
  m.Name = "Lanterfell dashboard";
  m.Proto = "https";
  m.EdgeID = edge.ID;
  m.BindIP = "0.0.0.0";
  m.Port = 443;
  m.Hostname = lower(o.SelfDomain);
  m.Enabled = true;
  m.RedirectHTTP = true;
  m.HealthSeconds = -1;
  m.Targets = {model::Target{local->ID, std::move(target->host), target->port}};
  return m;
}

}  // namespace lf
