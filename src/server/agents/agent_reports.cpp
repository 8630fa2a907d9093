// Agent reports. Edge report: addresses, version and update fields, mail checks of its relays,
// status and traffic of its mappings, containers of its local sites; it always ends with a
// save of what it touched, or a bump when its public key changed or an update request
// finished. Every record a report changes is marked as touched. Site report:
// tunnels, version and update fields, containers, discovered services and relay errors; it
// saves only when it bumps (a new public key or a finished update request).

#include "server/agents/agent_reports.hpp"

#include <limits>

#include "base/text.hpp"
#include "server/agents/agent_runtime.hpp"
#include "server/agents/report_bounds.hpp"
#include "server/agents/updates_hooks.hpp"
#include "server/core/agent_presence.hpp"
#include "server/core/write_lock.hpp"
#include "server/http/reply.hpp"
#include "server/network/infra.hpp"
#include "server/store/traffic_store.hpp"

namespace lf {

namespace {

// Totals only grow; a sum beyond the 64-bit range stays at its largest value.
int64_t grown(int64_t total, int64_t add) {
  int64_t sum = 0;
  return __builtin_add_overflow(total, add, &sum) ? std::numeric_limits<int64_t>::max() : sum;
}

// Reads the body and checks its limits; false after answering 400.
template <class Report>
bool readReport(http::Request& req, http::Response& res, Report& report) {
  if (!decode(res, req, report)) {
    return false;
  }
  if (!withinLimits(report)) {
    fail(res, 400, "invalid request body");
    return false;
  }
  return true;
}

template <class Agent, class Report>
UpdateNote applyUpdateFieldsLocked(Server& srv, Agent& agent, const Report& r) REQUIRES(srv.mu) {
  UpdateNote note = noteUpdateReport(agent, r);
  recordUpdateProgress(srv, agent.ID, r.UpdateID, r.UpdateStage, r.UpdatePct, r.UpdateLog,
                       note.previous, agent.Version);
  return note;
}

// Status kept or dropped per mapping of the edge, and its traffic added to the totals. The
// rows for the traffic tables point into the report, not the state, so that they are written
// after mu is released.
std::vector<TrafficRow> applyMappingsLocked(Server& srv, const model::Edge& edge,
                                            const model::EdgeReport& r) REQUIRES(srv.mu) {
  std::vector<TrafficRow> traffic;
  for (const model::Mapping* m : srv.agentRuntime->owned.mappingsOfEdge(srv.st, edge.ID)) {
    auto it = r.Status.find(m->ID);
    srv.presence->reportMapping(m->ID,
                                it != r.Status.end() ? std::optional(it->second) : std::nullopt);
    auto stat = r.Stats.find(m->ID);
    if (stat == r.Stats.end()) {
      continue;
    }
    const model::Stat& s = stat->second;
    Total& total = srv.st.Totals[m->ID];
    srv.touched.addEntry<Total>(m->ID);
    total.Conns = grown(total.Conns, s.Conns);
    total.BytesIn = grown(total.BytesIn, s.BytesIn);
    total.BytesOut = grown(total.BytesOut, s.BytesOut);
    traffic.push_back({stat->first, &s});
  }
  return traffic;
}

// Everything but the finish, in order; tells whether an update request finished.
UpdateNote applyEdgeReportLocked(Server& srv, model::Edge& edge, const model::EdgeReport& r,
                                 std::vector<TrafficRow>& traffic) REQUIRES(srv.mu) {
  srv.touched.add(edge);
  edge.LastSeen = Time::now();
  srv.seen.mark(edge);
  srv.presence->contacted(edge.ID, edge.LastSeen);
  edge.IPs = r.IPs;
  UpdateNote note = applyUpdateFieldsLocked(srv, edge, r);
  for (const model::MailEgress* relay : srv.agentRuntime->owned.relaysOfEdge(srv.st, edge.ID)) {
    if (auto it = r.MailChecks.find(relay->ID); it != r.MailChecks.end()) {
      srv.presence->reportMailCheck(relay->ID, it->second);
    }
  }
  traffic = applyMappingsLocked(srv, edge, r);
  for (const model::Site* site : srv.agentRuntime->owned.localSitesOfEdge(srv.st, edge.ID)) {
    srv.presence->reportContainers(site->ID, r.Containers);
  }
  return note;
}

UpdateNote applySiteReportLocked(Server& srv, model::Site& site, model::SiteReport& r)
    REQUIRES(srv.mu) {
  // Kept in memory until the next save of any kind.
  srv.touched.add(site);
  site.LastSeen = Time::now();
  srv.seen.mark(site);
  srv.presence->contacted(site.ID, site.LastSeen);
  site.Connected = std::move(r.Connected);
  UpdateNote note = applyUpdateFieldsLocked(srv, site, r);
  srv.presence->reportContainers(site.ID, std::move(r.Containers));
  srv.presence->reportDiscovered(site.ID, cleanDiscovered(r.Discovered));
  for (const model::MailEgress* relay : srv.agentRuntime->owned.relaysOfSite(srv.st, site.ID)) {
    auto it = r.MailEgress.find(relay->ID);
    srv.presence->reportRelayError(
        relay->ID, it != r.MailEgress.end()
                       ? std::optional(cutValidUTF8(it->second, ReportLimits::kMessage))
                       : std::nullopt);
  }
  return note;
}

// Ends the report under mu: a bump when the sites must see a change, else a save of what it
// touched.
Status finishEdgeReportLocked(Server& srv, model::Edge& edge, const model::EdgeReport& r,
                              const UpdateNote& note) REQUIRES(srv.mu) {
  if (r.PublicKey != edge.PublicKey) {
    // The sites' configurations carry the edge's key.
    edge.PublicKey = r.PublicKey;
    return srv.bumpTouched();
  }
  return note.finished ? srv.bumpTouched() : srv.saveTouched();
}

}  // namespace

void postEdgeReport(Server& srv, http::Request& req, http::Response& res) {
  model::EdgeReport r;
  if (!readReport(req, res, r)) {
    return;
  }
  std::vector<TrafficRow> traffic;
  {
    WriteLock lock(srv);
    model::Edge* edge = srv.agentRuntime->agents.edge(srv.st, bearer(req));
    if (edge == nullptr) {
      fail(res, 401, "bad edge token");
      return;
    }
    UpdateNote note = applyEdgeReportLocked(srv, *edge, r, traffic);
    if (!stored(res, finishEdgeReportLocked(srv, *edge, r, note))) {
      // The totals are back as they were; the tables stay unchanged with them.
      return;
    }
  }
  // The tables' write may wait behind a log batch; the server's lock is not held meanwhile.
  srv.events().addTraffic(traffic);
  writeOK(res);
}

void postSiteReport(Server& srv, http::Request& req, http::Response& res) {
  model::SiteReport r;
  if (!readReport(req, res, r)) {
    return;
  }
  WriteLock lock(srv);
  model::Site* site = srv.agentRuntime->agents.site(srv.st, bearer(req));
  if (site == nullptr) {
    fail(res, 401, "bad site token");
    return;
  }
  UpdateNote note = applySiteReportLocked(srv, *site, r);
  bool newKey = !r.PublicKey.empty() && r.PublicKey != site->PublicKey;
  if (newKey) {
    // Edges take the site as a peer only once it has a key.
    site->PublicKey = r.PublicKey;
  }
  if ((newKey || note.finished) && !stored(res, srv.bumpTouched())) {
    return;
  }
  writeOK(res);
}

}  // namespace lf
