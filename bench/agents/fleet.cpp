/*
 * Builds the benchmark's organizations, edges, sites and mappings directly in the server's state
 * and derives from that state what each simulated agent needs to log in and report. Both entry
 * points go through one helper that opens the store, changes it under the write lock, saves and
 * closes it. Objects are added in dependency order: edges refer to organizations, sites to
 * organizations, and mappings to all three. The agent list is rebuilt from the whole state after a
 * change, so it matches what was saved. Placement is round-robin by index, which spreads the load
 * evenly and repeatably, while ids, tokens and keys are new each time.
 */
#include "agents/fleet.hpp"

#include <map>
#include <memory>
#include <unordered_set>

#include "base/crypto.hpp"
#include "base/format.hpp"
#include "base/json/codec.hpp"
#include "base/mutex.hpp"
#include "server/core/server.hpp"
#include "server/core/write_lock.hpp"
#include "server/http/guards.hpp"
#include "standins/agent_loop.hpp"

namespace lf::bench {

namespace {

// Free tunnel addresses in order through 100.89.0.0/16, past those already held.
class TunnelPlan {
 public:
  // A new plan starts counting from the beginning, so the addresses already in the state have to
  // be loaded first. Otherwise sites added later would receive the addresses of the first fleet.
  explicit TunnelPlan(const state& st) {
    for (const model::Edge& e : st.Edges) {
      held_.insert(e.TunnelIP);
    }
    for (const model::Site& s : st.Sites) {
      held_.insert(s.TunnelIP);
    }
  }
  std::string next() {
    for (;;) {
      size_t k = ++cursor_;
      std::string ip = format("100.89.%d.%d", k / 256, k % 256);
      if (k % 256 != 0 && k % 256 != 255 && held_.insert(ip).second) {
        return ip;
      }
    }
  }

 private:
  std::unordered_set<std::string> held_;
  size_t cursor_ = 0;
};

std::string edgeReport(const model::Edge& e, const std::vector<std::string>& mappings,
                       size_t index) {
  model::EdgeReport r;
  r.IPs = {format("203.0.113.%d", index % 250 + 1)};
  // The report repeats the key already stored for the edge, so posting it does not look like a key
  // change.
  r.PublicKey = e.PublicKey;
  r.Version = "bench";
  for (const std::string& id : mappings) {
    r.Status[id] = model::MappingStatus{"", "", {{true, ""}}};
    r.Stats[id] = model::Stat{3, 4096, 65536, {{"198.51.100.7", 3, 4096, 65536}}};
  }
  return json::encode(r);
}

std::string siteReport(const model::Site& s, const std::string& edgeID) {
  model::SiteReport r;
  r.PublicKey = s.PublicKey;
  r.Connected = {edgeID};
  r.Discovered = {{"10.1.0.10", 22, "tcp", "ssh", "", "scan"},
                  {"10.1.0.11", 443, "tcp", "https", "", "local"}};
  r.Version = "bench";
  return json::encode(r);
}

// Opens the store, lets `change` fill the state, saves and closes.
Status withState(const std::string& dir, const std::string& masterKey,
                 const std::string& databaseURL, const std::function<void(state&)>& change) {
  Options o;
  o.MasterKey = masterKey;
  o.DatabaseURL = databaseURL;
  auto srv = Server::New(dir, o);
  if (!srv) {
    return fail(srv.error());
  }
  Status saved;
  {
    // The lock covers both the change and the save, and its block ends before Close is called. The
    // save result is declared outside the block so that it can still be returned after closing.
    WriteLock lock(**srv);
    change((*srv)->st);
    // As a bump would: agents that poll without a version get a document at once.
    (*srv)->st.Version += 1;
    saved = (*srv)->save();
  }
  (*srv)->Close();
  return saved;
}

// The edges each organization may use, by organization index.
std::vector<std::vector<size_t>> edgesByOrg(const state& st) {
  // Edge indexes end up in ascending order. In the default shape organization 0 gets edges 0 and
  // 91 to 99, because the assignment in addOrgsAndEdges wraps around.
  std::vector<std::vector<size_t>> out(st.Orgs.size());
  for (size_t e = 0; e < st.Edges.size(); ++e) {
    for (size_t o = 0; o < st.Orgs.size(); ++o) {
      for (const std::string& id : st.Edges[e].OrgIDs) {
        if (id == st.Orgs[o].ID) {
          out[o].push_back(e);
        }
      }
    }
  }
  return out;
}

void addOrgsAndEdges(state& st, const Shape& shape, TunnelPlan& plan) {
  for (size_t o = 0; o < shape.orgs; ++o) {
    st.Orgs.push_back(Org{newID(), format("org %d", o), false, 0, 0, 0, 0});
  }
  for (size_t e = 0; e < shape.edges; ++e) {
    model::Edge edge;
    edge.ID = newID();
    edge.Name = format("edge %d", e);
    edge.Token = randHex(24);
    edge.AuthKey = randHex(32);
    edge.TunnelAddr = format("edge%d.example.net:51820", e);
    edge.TunnelIP = plan.next();
    edge.PublicKey = standins::newPublicKey();
    for (size_t j = 0; j < shape.orgsPerEdge; ++j) {
      // Neighbouring organizations are taken, wrapping at the end: with 100 organizations and 10
      // per edge, edge 95 is open to 95 to 99 and 0 to 4.
      edge.OrgIDs.push_back(st.Orgs[(e + j) % shape.orgs].ID);
    }
    // The edge's own machine is a site too, but without organization, token or tunnel address. It
    // is filled in before the edge is moved into the state, since it copies the edge's name and
    // id.
    model::Site local;
    local.ID = newID();
    local.Name = edge.Name + " (this machine)";
    local.Local = true;
    local.EdgeID = edge.ID;
    st.Edges.push_back(std::move(edge));
    st.Sites.push_back(std::move(local));
  }
}

void addSitesTo(state& st, size_t count, TunnelPlan& plan) {
  // Counting on from the existing sites, local ones included, keeps names unique and continues the
  // round-robin. With 100 edges the first site is "site 100", and after 9,900 sites the next batch
  // starts at "site 10000".
  size_t first = st.Sites.size();
  for (size_t k = 0; k < count; ++k) {
    model::Site s;
    s.ID = newID();
    s.OrgID = st.Orgs[(first + k) % st.Orgs.size()].ID;
    s.Name = format("site %d", first + k);
    s.Token = randHex(24);
    s.TunnelIP = plan.next();
    s.PublicKey = standins::newPublicKey();
    st.Sites.push_back(std::move(s));
  }
}

void addMappings(state& st, size_t count) {
  auto edges = edgesByOrg(st);
  std::vector<std::vector<size_t>> sitesOf(st.Orgs.size());
  std::map<std::string, size_t> orgIndex;
  for (size_t o = 0; o < st.Orgs.size(); ++o) {
    orgIndex[st.Orgs[o].ID] = o;
  }
  for (size_t k = 0; k < st.Sites.size(); ++k) {
    if (!st.Sites[k].Local) {
      sitesOf[orgIndex[st.Sites[k].OrgID]].push_back(k);
    }
  }
  for (size_t j = 0; j < count; ++j) {
    size_t o = j % st.Orgs.size();
    // Each pass over the organizations moves on to their next edge and next site. Mapping 205 of
    // 100 organizations is organization 5 in round 2: its third edge, its third site, port 20205
    // and host 10.1.0.206. With the default counts each edge ends up with 10 mappings.
    size_t round = j / st.Orgs.size();
    model::Mapping m;
    m.ID = newID();
    m.OrgID = st.Orgs[o].ID;
    m.Proto = "tcp";
    m.EdgeID = st.Edges[edges[o][round % edges[o].size()]].ID;
    m.BindIP = "0.0.0.0";
    m.Port = static_cast<int64_t>(20000 + j);
    m.Name = format("tcp 0.0.0.0:%d", m.Port);
    const model::Site& site = st.Sites[sitesOf[o][round % sitesOf[o].size()]];
    m.Targets = {{site.ID, format("10.1.%d.%d", j / 250, j % 250 + 1), 22}};
    m.Enabled = true;
    st.Mappings.push_back(std::move(m));
  }
}

// Every agent's credentials and report, from the state.
void describe(const state& st, Fleet& fleet) {
  fleet.agents.clear();
  std::map<std::string, std::vector<std::string>> mappingsOf;
  std::map<std::string, std::string> edgeOfSite;
  for (const model::Mapping& m : st.Mappings) {
    mappingsOf[m.EdgeID].push_back(m.ID);
    // A site targeted by several mappings keeps the edge of the last one. Sites without a mapping
    // report the first edge as connected further down.
    edgeOfSite[m.Targets.at(0).SiteID] = m.EdgeID;
  }
  for (size_t e = 0; e < st.Edges.size(); ++e) {
    const model::Edge& edge = st.Edges[e];
    fleet.agents.push_back({true, edge.ID, edge.Token, edgeReport(edge, mappingsOf[edge.ID], e)});
  }
  for (const model::Site& s : st.Sites) {
    if (!s.Local) {
      auto it = edgeOfSite.find(s.ID);
      std::string edge = it != edgeOfSite.end() ? it->second : st.Edges.at(0).ID;
      fleet.agents.push_back({false, s.ID, s.Token, siteReport(s, edge)});
    }
  }
}

}  // namespace

Result<Fleet> seedFleet(const std::string& dir, const std::string& masterKey, const Shape& shape,
                        const std::string& databaseURL) {
  Fleet fleet;
  std::string keyID = newID();
  std::string secret = randHex(16);
  fleet.apiKey = std::string(kAPIKeyMarker) + keyID + "_" + secret;
  auto saved = withState(dir, masterKey, databaseURL, [&](state& st) {
    TunnelPlan plan(st);
    addOrgsAndEdges(st, shape, plan);
    addSitesTo(st, shape.sites, plan);
    addMappings(st, shape.mappings);
    // The state gets just the hash of the secret. The full key exists only in the returned fleet,
    // so it cannot be recovered from the data directory later.
    st.APIKeys.push_back(APIKey{keyID, "", "bench", sha256Hex(secret), Time::now(), Time()});
    describe(st, fleet);
    fleet.org = st.Orgs.at(0).ID;
    fleet.edge = st.Edges.at(edgesByOrg(st).at(0).at(0)).ID;
    // Mapping 0 belongs to organization 0, so the organization, its first usable edge and this
    // target site fit together, as a mapping created through the API needs.
    fleet.site = st.Mappings.at(0).Targets.at(0).SiteID;
    for (const Org& o : st.Orgs) {
      fleet.orgs.push_back(o.ID);
    }
  });
  if (!saved) {
    return fail(saved.error());
  }
  return fleet;
}

Status addSites(const std::string& dir, const std::string& masterKey, size_t count, Fleet& fleet) {
  return withState(dir, masterKey, "", [&](state& st) {
    // The new sites get no mappings, and the fleet's key, organization, edge and site stay valid.
    // The agent list is rebuilt in full, so older pointers into it must not be kept.
    TunnelPlan plan(st);
    addSitesTo(st, count, plan);
    describe(st, fleet);
  });
}

}  // namespace lf::bench
