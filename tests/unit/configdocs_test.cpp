// The documents built from a snapshot equal those of a plain walk over the state in list order,
// for random states full of the awkward cases (organizations listed twice or unknown, local
// sites of missing edges, targets on missing or local sites, disabled mappings and relays).

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "server/agents/configdocs.hpp"
#include "server/network/netrules.hpp"
#include "server/state/state.hpp"

namespace lf {
namespace {

// ---- the documents as a walk over the state defines them ------------------------------------

model::EdgeConfig walkEdge(const state& st, const model::Edge& e) {
  model::EdgeConfig doc;
  doc.Version = st.Version;
  doc.EdgeID = e.ID;
  doc.AuthKey = e.AuthKey;
  doc.Dashboard = st.Settings.DashboardURL;
  doc.TunnelIP = e.TunnelIP;
  doc.AcmeEmail = st.Settings.AcmeEmail;
  doc.AcmeStages = st.Settings.AcmeStaging;
  doc.UpdateID = e.UpdateID;
  // Mappings go in whole and in list order, targets included. A disabled one is left out here,
  // though its edge still reaches the site document in walkSite.
  for (const model::Mapping& m : st.Mappings) {
    if (m.EdgeID == e.ID && m.Enabled) {
      doc.Mappings.push_back(m);
    }
  }
  for (const model::MailEgress& r : st.MailEgress) {
    if (r.EdgeID != e.ID || !r.Enabled) {
      continue;
    }
    // The values are positional, so their order must follow the fields of MailPolicy. The closing
    // empty braces are the DKIM list, which the loop below fills.
    model::MailPolicy p{r.ID,        r.SiteID,     r.SourceIP,      r.HeloName,
                        r.Smarthost, r.RequireTLS, r.RatePerMinute, {}};
    // Keys belong to an organization, not to a relay: two enabled relays of one organization on
    // this edge each carry the same keys, in the order of st.DKIM.
    for (const model::DKIMKey& k : st.DKIM) {
      if (k.OrgID == r.OrgID) {
        p.DKIM.push_back({k.ID, k.Domain, k.Selector, k.PrivateKey, k.PublicKey});
      }
    }
    doc.MailEgress.push_back(p);
  }
  // A site lands in at most one list. The second branch tests s.Local again because a local site
  // of another edge fails the first test and must not become a peer. A remote site needs both a
  // public key and a tunnel address, and the edge must be allowed for its organization.
  for (const model::Site& s : st.Sites) {
    if (s.Local && s.EdgeID == e.ID) {
      doc.Local.push_back(s.ID);
    } else if (!s.Local && !s.PublicKey.empty() && !s.TunnelIP.empty() &&
               edgeAllowedFor(e, s.OrgID)) {
      doc.Peers.push_back({s.ID, s.PublicKey, s.TunnelIP});
    }
  }
  return doc;
}

model::SiteConfig walkSite(const state& st, const model::Site& s) {
  model::SiteConfig doc;
  doc.Version = st.Version;
  doc.SiteID = s.ID;
  doc.TunnelIP = s.TunnelIP;
  doc.UpdateID = s.UpdateID;
  // Ids are recorded before the lookup, so the first mention of an edge fixes its place in
  // doc.Edges and later ones add nothing. An id that names no edge is recorded too, but yields no
  // entry.
  std::set<std::string> considered;
  auto consider = [&](const std::string& edgeID) {
    if (considered.insert(edgeID).second) {
      if (const model::Edge* e = findByID(st.Edges, edgeID)) {
        doc.Edges.push_back({e->ID, e->Name, e->TunnelAddr, e->PublicKey, e->TunnelIP});
      }
    }
  };
  // Enabled isn't looked at here, so a disabled mapping with a target on this site still brings in
  // its edge. Relays below do have to be enabled.
  for (const model::Mapping& m : st.Mappings) {
    for (const model::Target& t : m.Targets) {
      if (t.SiteID == s.ID) {
        consider(m.EdgeID);
      }
    }
  }
  // Relays come after the mappings, so an edge known only through a relay follows those found
  // through mappings. The relay itself is listed even when its edge is missing or already in the
  // list.
  for (const model::MailEgress& r : st.MailEgress) {
    if (r.SiteID == s.ID && r.Enabled) {
      consider(r.EdgeID);
      doc.MailEgress.push_back({r.ID, r.EdgeID, r.Listen, r.Username, r.Password});
    }
  }
  return doc;
}

// ---- random states --------------------------------------------------------------------------

class RandomState {
 public:
  // One seed gives one state, so a seed printed by a failing assertion is enough to build that
  // state again. The calls in make() draw from one generator in turn: an added or moved draw
  // changes what follows it for the same seed.
  explicit RandomState(unsigned seed) : rng_(seed) {}

  state make() {
    state st;
    st.Version = pick(1, 1000);
    st.Settings.DashboardURL = "https://dash.example.com";
    st.Settings.AcmeEmail = "acme@example.com";
    st.Settings.AcmeStaging = coin();
    for (int i = 0; i < 8; ++i) {
      st.Edges.push_back(edge(i));
    }
    for (int i = 0; i < 40; ++i) {
      st.Sites.push_back(site(i));
    }
    for (int i = 0; i < 60; ++i) {
      st.Mappings.push_back(mapping(i));
    }
    // Eight keys over five organizations mean that at least two keys share an organization.
    for (int i = 0; i < 8; ++i) {
      st.DKIM.push_back({"k" + std::to_string(i), org(), "d" + std::to_string(i) + ".example",
                         "s" + std::to_string(i), "private-" + std::to_string(i),
                         "public-" + std::to_string(i), Time()});
    }
    for (int i = 0; i < 12; ++i) {
      st.MailEgress.push_back(relay(i));
    }
    return st;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool coin() { return pick(0, 1) == 1; }
  // Five organizations; edges list some of them, and sometimes one that does not exist.
  std::string org() { return "o" + std::to_string(pick(0, 4)); }
  // Edge and site ids, a few of which name nothing.
  std::string edgeID() { return "e" + std::to_string(pick(0, 9)); }
  // The ranges reach past what make() creates. Edges are e0 to e7 but ids go up to e9, and sites
  // are s0 to s39 but ids go up to s44.
  std::string siteID() { return "s" + std::to_string(pick(0, 44)); }

  model::Edge edge(int i) {
    model::Edge e;
    e.ID = "e" + std::to_string(i);
    e.Name = "edge " + std::to_string(i);
    e.AuthKey = "auth-" + e.ID;
    e.TunnelAddr = e.ID + ".example.com:51820";
    e.TunnelIP = "100.89.0." + std::to_string(i + 1);
    // An edge without a key is still listed in the site documents, with the key empty.
    e.PublicKey = coin() ? "edge-key-" + e.ID : "";
    e.UpdateID = coin() ? "update-" + e.ID : "";
    // Zero to three entries, so the list may also be empty.
    for (int n = pick(0, 3); n > 0; --n) {
      e.OrgIDs.push_back(pick(0, 5) == 5 ? "unknown-org" : org());  // repeats happen
    }
    return e;
  }

  model::Site site(int i) {
    model::Site s;
    s.ID = "s" + std::to_string(i);
    s.Local = pick(0, 5) == 0;
    // A local site returns early and keeps its organization, tunnel address and key at their
    // defaults. Only local sites get an EdgeID, which may be e8 or e9 and so name no edge.
    if (s.Local) {
      s.EdgeID = edgeID();
      return s;
    }
    s.OrgID = org();
    // The address is missing in one case of six and the key in one of five, so about two thirds of
    // the remote sites (5/6 * 4/5) have both and can become peers.
    s.TunnelIP = pick(0, 5) == 0 ? "" : "100.89.1." + std::to_string(i + 1);
    s.PublicKey = pick(0, 4) == 0 ? "" : "site-key-" + s.ID;
    s.UpdateID = coin() ? "" : "update-" + s.ID;
    return s;
  }

  model::Mapping mapping(int i) {
    model::Mapping m;
    m.ID = "m" + std::to_string(i);
    m.OrgID = org();
    m.Name = "service " + std::to_string(i);
    m.Proto = coin() ? "tcp" : "https";
    m.EdgeID = edgeID();
    m.Port = 1000 + i;
    m.Enabled = pick(0, 3) != 0;
    m.AuthEpoch = pick(0, 3);
    m.Auth.SSO = coin();
    // With no targets a mapping adds its edge to no site document; with several, the same site may
    // come up twice, which is what the set in walkSite is for.
    for (int n = pick(0, 4); n > 0; --n) {
      m.Targets.push_back({siteID(), "10.0.0." + std::to_string(n), 80});
    }
    return m;
  }

  model::MailEgress relay(int i) {
    model::MailEgress r;
    r.ID = "r" + std::to_string(i);
    r.OrgID = org();
    r.Name = "relay " + std::to_string(i);
    r.SiteID = siteID();
    r.EdgeID = edgeID();
    r.Listen = "127.0.0.1:25" + std::to_string(i);
    r.SourceIP = "192.0.2." + std::to_string(i + 1);
    r.HeloName = "mail" + std::to_string(i) + ".example.com";
    r.Smarthost = coin() ? "smtp.example.com:587" : "";
    r.RequireTLS = coin();
    r.RatePerMinute = pick(0, 100);
    r.Username = coin() ? "user" + std::to_string(i) : "";
    r.Password = r.Username.empty() ? "" : "secret" + std::to_string(i);
    r.Enabled = pick(0, 3) != 0;
    return r;
  }

  std::mt19937 rng_;
};

TEST(ConfigDocs, EveryDocumentEqualsTheWalkOverTheState) {
  for (unsigned seed = 1; seed <= 200; ++seed) {
    state st = RandomState(seed).make();
    auto snap = buildConfigSnapshot(st);
    ASSERT_EQ(snap->Version, st.Version);
    for (size_t i = 0; i < st.Edges.size(); ++i) {
      // An edge keeps its position from the state, which is why index i can be used on both sides
      // below.
      ASSERT_EQ(snap->edgeAt(st.Edges[i].ID), i) << seed;
      // Comparing the encoded text covers the encoded fields and the order of the lists in one
      // assertion.
      std::string want = json::encode(walkEdge(st, st.Edges[i]));
      ASSERT_EQ(json::encode(edgeConfig(*snap, i)), want) << "seed " << seed << " edge " << i;
      // The cached bytes are the document as answered, shared by every later answer.
      auto bytes = snap->edgeDocument(i);
      ASSERT_EQ(*bytes, want + "\n") << seed;
      // This compares the pointers, not the text: a second call must hand out the same object.
      ASSERT_EQ(snap->edgeDocument(i), bytes) << seed;
    }
    for (const model::Site& s : st.Sites) {
      // Local sites have no index, so later sites move up and the position in st.Sites can't be
      // used for the snapshot.
      std::optional<size_t> at = snap->siteAt(s.ID);
      ASSERT_EQ(at.has_value(), !s.Local) << "only sites with an agent have a document";
      if (at) {
        ASSERT_EQ(json::encode(siteConfig(*snap, *at)), json::encode(walkSite(st, s)))
            << "seed " << seed << " site " << s.ID;
      }
    }
  }
}

TEST(ConfigDocs, TheSnapshotKeepsNothingOfTheStateItWasBuiltFrom) {
  // The lambda ends the life of the state before the first lookup, so a reference or view into it
  // left in the snapshot would dangle.
  auto snap = [] {
    state st = RandomState(7).make();
    return buildConfigSnapshot(st);
  }();
  // The state is gone; lookups and documents still work (the sanitizer build checks the reads).
  for (size_t i = 0; i < snap->Edges.size(); ++i) {
    EXPECT_EQ(snap->edgeAt(snap->Edges[i].ID), i);
    EXPECT_FALSE(snap->edgeDocument(i)->empty());
  }
  for (size_t i = 0; i < snap->Sites.size(); ++i) {
    EXPECT_EQ(snap->siteAt(snap->Sites[i].ID), i);
    EXPECT_EQ(siteConfig(*snap, i).SiteID, snap->Sites[i].ID);
  }
}

}  // namespace
}  // namespace lf
