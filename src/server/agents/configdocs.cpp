/*
 * Turns the server state into the documents that edges and sites receive. buildConfigSnapshot
 * copies what they show through a SnapshotBuilder, whose passes must run in order: edges first,
 * because they create the organization groups and the id table the others look up, then sites,
 * then mappings and mail, which attach themselves to both. Records refer to each other by place in
 * the snapshot's lists, so a filled list must not be reordered. edgeConfig and siteConfig then put
 * one document together from those places.
 */
#include "server/agents/configdocs.hpp"

#include <algorithm>

#include "server/state/state.hpp"

namespace lf {

namespace {

// Fills a snapshot from the state in four passes, each linear in the lists it reads.
class SnapshotBuilder {
 public:
  SnapshotBuilder(const state& st, ConfigSnapshot& snap) : st_(st), snap_(snap) {}

  void addEdges();
  void addSites();
  void addMappings();
  void addDashboard(const model::Mapping& dashboard);
  void addMail();

 private:
  // Referenced, not copied: the maps built here view its strings, so the state must not change
  // while the builder is at work.
  const state& st_;
  ConfigSnapshot& snap_;
  // Organization id (viewing the state) → its group in PeersByOrg.
  KeyedStringMap<uint32_t> peerGroupOf_;
};

// Narrows a list position to the 32 bits the tables store, which takes for granted that no list
// reaches 2^32 records.
uint32_t place(size_t n) { return static_cast<uint32_t>(n); }

void SnapshotBuilder::addEdges() {
  snap_.Edges.reserve(st_.Edges.size());
  snap_.EdgeAt.reserve(st_.Edges.size());
  std::vector<size_t> listedBy;  // per group: 1 + the last edge that listed it
  for (const model::Edge& e : st_.Edges) {
    snap_.EdgeAt.try_emplace(e.ID, place(snap_.Edges.size()));
    SnapshotEdge& out = snap_.Edges.emplace_back();
    out.ID = e.ID;
    out.Name = e.Name;
    out.AuthKey = e.AuthKey;
    out.TunnelAddr = e.TunnelAddr;
    out.TunnelIP = e.TunnelIP;
    out.PublicKey = e.PublicKey;
    out.UpdateID = e.UpdateID;
    out.OpenToAll = e.OrgIDs.empty();
    for (const std::string& org : e.OrgIDs) {
      auto [it, added] = peerGroupOf_.try_emplace(org, place(snap_.PeersByOrg.size()));
      if (added) {
        snap_.PeersByOrg.emplace_back();
        listedBy.push_back(0);
      }
      // This edge is already in the list, so the size is its place plus one, and the 0 of a new
      // group matches no edge. When the edge at place 2 names an organization twice, the first
      // mention stores 3 and the second finds 3 and adds nothing.
      if (listedBy[it->second] != snap_.Edges.size()) {
        listedBy[it->second] = snap_.Edges.size();
        out.PeerGroups.push_back(it->second);
      }
    }
  }
}

void SnapshotBuilder::addSites() {
  snap_.Sites.reserve(st_.Sites.size());
  snap_.SiteAt.reserve(st_.Sites.size());
  for (const model::Site& s : st_.Sites) {
    if (s.Local) {
      // A local site gets no document and is no peer; it appears as an id under its edge, or not
      // at all when that edge is unknown.
      if (auto edge = snap_.edgeAt(s.EdgeID)) {
        snap_.Edges[*edge].Local.push_back(s.ID);
      }
      continue;
    }
    snap_.SiteAt.try_emplace(s.ID, place(snap_.Sites.size()));
    SnapshotSite& out = snap_.Sites.emplace_back();
    out.ID = s.ID;
    out.TunnelIP = s.TunnelIP;
    out.UpdateID = s.UpdateID;
    // Without a key or a tunnel address a site cannot be a peer, but it keeps the entry made
    // above, so its own document can still be built.
    if (s.PublicKey.empty() || s.TunnelIP.empty()) {
      continue;
    }
    uint32_t peer = place(snap_.Peers.size());
    snap_.Peers.push_back({.SiteID = s.ID, .PublicKey = s.PublicKey, .IP = s.TunnelIP});
    // A site whose organization no edge lists is in no group; it stays in Peers for the edges that
    // are open to all.
    if (auto group = peerGroupOf_.find(s.OrgID); group != peerGroupOf_.end()) {
      snap_.PeersByOrg[group->second].push_back(peer);
    }
  }
}

void SnapshotBuilder::addMappings() {
  for (const model::Mapping& m : st_.Mappings) {
    std::optional<size_t> edge = snap_.edgeAt(m.EdgeID);
    if (!edge) {
      continue;  // neither an edge to serve it nor one for its sites to reach
    }
    if (m.Enabled) {
      snap_.Edges[*edge].Mappings.push_back(m);
    }
    for (const model::Target& t : m.Targets) {
      if (auto site = snap_.siteAt(t.SiteID)) {
        std::vector<std::string>& edges = snap_.Sites[*site].TargetEdges;
        // Drops repeats that follow each other, such as two targets of one mapping on the same
        // site. The ids a, a, b, a are kept as a, b, a, and siteConfig removes the later repeat.
        if (edges.empty() || edges.back() != m.EdgeID) {
          edges.push_back(m.EdgeID);
        }
      }
    }
  }
}

// Must follow addMappings, since the order of the calls is what puts this mapping behind the
// others of its edge.
void SnapshotBuilder::addDashboard(const model::Mapping& dashboard) {
  if (auto edge = snap_.edgeAt(dashboard.EdgeID)) {
    snap_.Edges[*edge].Mappings.push_back(dashboard);
  }
}

void SnapshotBuilder::addMail() {
  snap_.DKIMGroups.emplace_back();  // the organizations without keys
  KeyedStringMap<uint32_t> dkimOf;  // organization id (viewing the state) → its group
  for (const model::DKIMKey& k : st_.DKIM) {
    auto [it, added] = dkimOf.try_emplace(k.OrgID, place(snap_.DKIMGroups.size()));
    if (added) {
      snap_.DKIMGroups.emplace_back();
    }
    snap_.DKIMGroups[it->second].push_back({.KeyID = k.ID,
                                            .Domain = k.Domain,
                                            .Selector = k.Selector,
                                            .PrivateKey = k.PrivateKey,
                                            .PublicKey = k.PublicKey});
  }
  for (const model::MailEgress& r : st_.MailEgress) {
    if (!r.Enabled) {
      continue;
    }
    auto group = dkimOf.find(r.OrgID);
    uint32_t relay = place(snap_.Relays.size());
    // Group 0 is the empty one made at the start, so a relay without keys still has a valid index
    // and policyOf needs no special case.
    snap_.Relays.push_back({.Relay = r, .DKIMGroup = group == dkimOf.end() ? 0 : group->second});
    if (auto edge = snap_.edgeAt(r.EdgeID)) {
      snap_.Edges[*edge].Relays.push_back(relay);
    }
    if (auto site = snap_.siteAt(r.SiteID)) {
      snap_.Sites[*site].Relays.push_back(relay);
    }
  }
}

// The sites the edge accepts as peers, in site list order.
std::vector<model::WGPeer> peersOf(const ConfigSnapshot& snap, const SnapshotEdge& edge) {
  if (edge.OpenToAll) {
    return snap.Peers;
  }
  std::vector<uint32_t> places;
  for (uint32_t group : edge.PeerGroups) {
    const std::vector<uint32_t>& members = snap.PeersByOrg[group];
    places.insert(places.end(), members.begin(), members.end());
  }
  // The groups share no site, because a site has one organization and an edge holds a group once,
  // so nothing repeats. Sorting restores the site order: groups {0, 3} and {1} give 0, 3, 1 and
  // then 0, 1, 3.
  std::sort(places.begin(), places.end());
  std::vector<model::WGPeer> peers;
  peers.reserve(places.size());
  for (uint32_t p : places) {
    peers.push_back(snap.Peers[p]);
  }
  return peers;
}

// The edge's share of a relay: how mail leaves and is signed. Listen, Username and Password go
// into the site's document instead.
model::MailPolicy policyOf(const ConfigSnapshot& snap, const SnapshotRelay& r) {
  return {.ID = r.Relay.ID,
          .SiteID = r.Relay.SiteID,
          .SourceIP = r.Relay.SourceIP,
          .HeloName = r.Relay.HeloName,
          .Smarthost = r.Relay.Smarthost,
          .RequireTLS = r.Relay.RequireTLS,
          .RatePerMinute = r.Relay.RatePerMinute,
          .DKIM = snap.DKIMGroups[r.DKIMGroup]};
}

model::EdgeRef refOf(const SnapshotEdge& e) {
  return {.ID = e.ID,
          .Name = e.Name,
          .Endpoint = e.TunnelAddr,
          .PublicKey = e.PublicKey,
          .IP = e.TunnelIP};
}

}  // namespace

std::optional<size_t> ConfigSnapshot::edgeAt(std::string_view id) const {
  auto it = EdgeAt.find(id);
  return it == EdgeAt.end() ? std::nullopt : std::optional<size_t>(it->second);
}

std::optional<size_t> ConfigSnapshot::siteAt(std::string_view id) const {
  auto it = SiteAt.find(id);
  return it == SiteAt.end() ? std::nullopt : std::optional<size_t>(it->second);
}

std::shared_ptr<const std::string> ConfigSnapshot::edgeDocument(size_t edge) const {
  CachedDocument& slot = edgeDocs_[edge];
  // Held while encoding, so a second caller for the same edge waits and takes the finished bytes;
  // other edges have locks of their own.
  MutexLock lock(slot.mu);
  if (slot.bytes == nullptr) {
    std::string bytes = json::encode(edgeConfig(*this, edge));
    bytes += '\n';
    slot.bytes = std::make_shared<const std::string>(std::move(bytes));
  }
  return slot.bytes;
}

std::shared_ptr<const ConfigSnapshot> buildConfigSnapshot(
    const state& st, const std::optional<model::Mapping>& dashboard) {
  auto snap = std::make_shared<ConfigSnapshot>();
  snap->Version = st.Version;
  snap->Dashboard = st.Settings.DashboardURL;
  snap->AcmeEmail = st.Settings.AcmeEmail;
  snap->AcmeStaging = st.Settings.AcmeStaging;
  SnapshotBuilder b(st, *snap);
  b.addEdges();
  b.addSites();
  b.addMappings();
  if (dashboard) {
    b.addDashboard(*dashboard);
  }
  b.addMail();
  // Made once the edge list has its final length, because edgeDocument uses an edge's place as the
  // index here.
  snap->edgeDocs_ = std::make_unique<ConfigSnapshot::CachedDocument[]>(snap->Edges.size());
  return snap;
}

model::EdgeConfig edgeConfig(const ConfigSnapshot& snap, size_t edge) {
  const SnapshotEdge& e = snap.Edges[edge];
  model::EdgeConfig doc;
  doc.Version = snap.Version;
  doc.EdgeID = e.ID;
  doc.AuthKey = e.AuthKey;
  doc.Dashboard = snap.Dashboard;
  doc.Mappings = e.Mappings;
  doc.TunnelIP = e.TunnelIP;
  doc.Peers = peersOf(snap, e);
  doc.Local = e.Local;
  doc.AcmeEmail = snap.AcmeEmail;
  doc.AcmeStages = snap.AcmeStaging;
  doc.UpdateID = e.UpdateID;
  doc.MailEgress.reserve(e.Relays.size());
  for (uint32_t r : e.Relays) {
    doc.MailEgress.push_back(policyOf(snap, snap.Relays[r]));
  }
  return doc;
}

model::SiteConfig siteConfig(const ConfigSnapshot& snap, size_t site) {
  const SnapshotSite& s = snap.Sites[site];
  model::SiteConfig doc;
  doc.Version = snap.Version;
  doc.SiteID = s.ID;
  doc.TunnelIP = s.TunnelIP;
  doc.UpdateID = s.UpdateID;
  KeyedStringSet considered;
  // Adds an edge at its first mention. Unknown ids are remembered as well, so a repeated one is
  // not looked up again.
  auto reach = [&](const std::string& edgeID) {
    if (considered.insert(edgeID).second) {
      if (auto e = snap.edgeAt(edgeID)) {
        doc.Edges.push_back(refOf(snap.Edges[*e]));
      }
    }
  };
  for (const std::string& edgeID : s.TargetEdges) {
    reach(edgeID);
  }
  for (uint32_t r : s.Relays) {
    const model::MailEgress& relay = snap.Relays[r].Relay;
    // A relay may leave through an edge that no mapping connects to this site, so its edge has to
    // be added here too.
    reach(relay.EdgeID);
    doc.MailEgress.push_back({.ID = relay.ID,
                              .EdgeID = relay.EdgeID,
                              .Listen = relay.Listen,
                              .Username = relay.Username,
                              .Password = relay.Password});
  }
  return doc;
}

}  // namespace lf
