#pragma once
// The agents' configuration documents and what they are built from. A ConfigSnapshot is a copy
// of the parts of the state the documents show, taken at one configuration version and grouped
// by edge, by site and by organization; it is built under mu in time linear in the state and is
// read-only afterwards, so any number of threads build documents from one snapshot at once
// without a lock. Every change an agent sees raises the version, so one snapshot per version
// is one consistent picture of the state. edgeConfig and siteConfig are pure functions of a
// snapshot; an edge's encoded document is cached in the snapshot, built once by whichever
// thread asks first.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/keyedhash.hpp"
#include "base/mutex.hpp"
#include "lib/model/agent_docs.hpp"
#include "lib/model/mail.hpp"
#include "lib/model/network.hpp"

namespace lf {

struct state;

// The snapshot's tables by record id: the keyed hash, transparent so that a lookup by a view
// copies nothing.
struct IDHash {
  using is_transparent = void;
  size_t operator()(std::string_view id) const { return KeyedHash{}(id); }
};
using IDTable = std::unordered_map<std::string, uint32_t, IDHash, std::equal_to<>>;

// One edge as its own document and the documents of its sites show it.
struct SnapshotEdge {
  std::string ID;
  std::string Name;
  std::string AuthKey;
  std::string TunnelAddr;
  std::string TunnelIP;
  std::string PublicKey;
  std::string UpdateID;
  // An edge without an organization list accepts the sites of every organization.
  bool OpenToAll = false;
  // Indexes into ConfigSnapshot::PeersByOrg of the organizations it lists, each once.
  std::vector<uint32_t> PeerGroups;
  // Its enabled mappings, in list order (the self edge's dashboard mapping last).
  std::vector<model::Mapping> Mappings;
  std::vector<std::string> Local;  // ids of its local sites, in list order
  std::vector<uint32_t> Relays;    // indexes into ConfigSnapshot::Relays, in list order
};

// An enabled mail relay with the signers of its organization (an index into
// ConfigSnapshot::DKIMGroups).
struct SnapshotRelay {
  model::MailEgress Relay;
  uint32_t DKIMGroup = 0;
};

// One non-local site as its document shows it.
struct SnapshotSite {
  std::string ID;
  std::string TunnelIP;
  std::string UpdateID;
  // Edge ids of the mappings (enabled or not) with a target on this site, in mapping and target
  // order; an id may repeat.
  std::vector<std::string> TargetEdges;
  std::vector<uint32_t> Relays;  // indexes into ConfigSnapshot::Relays, in list order
};

struct ConfigSnapshot {
  ConfigSnapshot() = default;
  ConfigSnapshot(const ConfigSnapshot&) = delete;
  ConfigSnapshot& operator=(const ConfigSnapshot&) = delete;

  int64_t Version = 0;
  std::string Dashboard;
  std::string AcmeEmail;
  bool AcmeStaging = false;
  std::vector<SnapshotEdge> Edges;  // every edge, in list order
  std::vector<SnapshotSite> Sites;  // every non-local site, in list order
  // Every non-local site with a public key and a tunnel address, in list order.
  std::vector<model::WGPeer> Peers;
  // Per organization that some edge lists: indexes into Peers of its sites, ascending.
  std::vector<std::vector<uint32_t>> PeersByOrg;
  std::vector<SnapshotRelay> Relays;  // the enabled relays, in list order
  // DKIM signers of one organization each, in the order of the keys; the first is empty and
  // serves the organizations without keys.
  std::vector<std::vector<model::DKIMSigner>> DKIMGroups;
  // Places by id (the first record of an id wins, as a walk of the list would find it).
  IDTable EdgeAt;
  IDTable SiteAt;

  std::optional<size_t> edgeAt(std::string_view id) const;
  std::optional<size_t> siteAt(std::string_view id) const;
  // The encoded EdgeConfig of the edge at that place, ended by a newline as an answer carries
  // it; encoded once, and every answer of this snapshot to that edge shares the bytes. Safe
  // from any thread.
  std::shared_ptr<const std::string> edgeDocument(size_t edge) const;

 private:
  friend std::shared_ptr<const ConfigSnapshot> buildConfigSnapshot(
      const state& st, const std::optional<model::Mapping>& dashboard);

  struct CachedDocument {
    Mutex mu;
    std::shared_ptr<const std::string> bytes GUARDED_BY(mu);  // null until built
  };
  std::unique_ptr<CachedDocument[]> edgeDocs_;  // one per edge
};

// The snapshot of the state as it is now; the caller holds the lock that guards the state. The
// self edge's dashboard mapping, when there is one, goes last among its edge's mappings.
std::shared_ptr<const ConfigSnapshot> buildConfigSnapshot(
    const state& st, const std::optional<model::Mapping>& dashboard = std::nullopt);

// The document of the edge (or non-local site) at that place of the snapshot.
model::EdgeConfig edgeConfig(const ConfigSnapshot& snap, size_t edge);
model::SiteConfig siteConfig(const ConfigSnapshot& snap, size_t site);

}  // namespace lf
