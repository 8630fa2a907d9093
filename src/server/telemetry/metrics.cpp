/*
 * Builds the metrics text from the server's state and serves it to requests with the right bearer
 * token. getMetrics checks the token, then holds srv.mu while metricsDocumentLocked builds the
 * text. That function creates a Doc, fills in its organization names and passes it to four sample
 * functions, which append to the writer they share. The names must be in place first, because the
 * samples look up their org labels there.
 */
#include "server/telemetry/metrics.hpp"

#include <chrono>
#include <map>
#include <string>
#include <unordered_map>

#include "base/crypto.hpp"
#include "server/alerts/alert_book.hpp"
#include "server/alerts/problems.hpp"
#include "server/core/agent_presence.hpp"
#include "server/http/reply.hpp"
#include "server/mail/deliverability.hpp"
#include "server/telemetry/metrics_text.hpp"

namespace lf {

namespace {

// The fields are name, type and help text. Prometheus stores series under the name, so renaming a
// family starts new series and leaves queries on the old name without fresh data.
constexpr MetricFamily kEdgeUp{"lanterfell_edge_up", "gauge",
                               "1 if the edge contacted Lanterfell recently"};
constexpr MetricFamily kSiteUp{"lanterfell_site_up", "gauge",
                               "1 if the site agent contacted Lanterfell recently"};
constexpr MetricFamily kPortListening{"lanterfell_port_listening", "gauge",
                                      "1 if the edge reports the port is open"};
constexpr MetricFamily kTargetHealthy{"lanterfell_target_healthy", "gauge",
                                      "1 if the target passes its health check"};
constexpr MetricFamily kConnections{"lanterfell_port_connections_total", "counter",
                                    "Connections or requests served"};
constexpr MetricFamily kBytesIn{"lanterfell_port_bytes_in_total", "counter",
                                "Bytes from clients to targets"};
constexpr MetricFamily kBytesOut{"lanterfell_port_bytes_out_total", "counter",
                                 "Bytes from targets to clients"};
constexpr MetricFamily kRelayListening{"lanterfell_mail_relay_listening", "gauge",
                                       "1 if the mail relay is running"};
constexpr MetricFamily kMailCheck{"lanterfell_mail_check_ok", "gauge",
                                  "1 if the deliverability check passes"};
constexpr MetricFamily kMailFinding{"lanterfell_mail_finding_ok", "gauge",
                                    "1 if a per-domain, blocklist or delivery check passes"};
constexpr MetricFamily kAlertsFiring{"lanterfell_alerts_firing", "gauge",
                                     "Alerts currently firing"};
constexpr MetricFamily kUsers{"lanterfell_users", "gauge", "Accounts"};
constexpr MetricFamily kOrgs{"lanterfell_orgs", "gauge", "Organizations"};

double flag(bool b) { return b ? 1 : 0; }

// One document in the making: what every family's samples need besides the state.
struct Doc {
  // One instant serves the whole document, so edges and sites are judged against the same clock
  // reading.
  Time now;
  std::chrono::nanoseconds offlineAfter;
  std::unordered_map<std::string, std::string> orgNames;
  MetricsWriter out;

  // Empty when the organization no longer exists.
  std::string_view orgName(const std::string& id) const {
    // The returned view points into orgNames, so the entry must stay unchanged while a label uses
    // it.
    auto it = orgNames.find(id);
    return it == orgNames.end() ? std::string_view() : std::string_view(it->second);
  }
  bool recent(Time lastSeen) const {
    // A zero time means no contact is known and counts as offline. The limit itself is still
    // recent: if it were 90 seconds, a contact exactly 90 seconds ago would give 1 and an older
    // one 0.
    return !lastSeen.isZero() && now.since(lastSeen) <= offlineAfter;
  }
};

void agentSamples(Server& srv, Doc& d) REQUIRES(srv.mu) {
  for (const model::Edge& e : srv.st.Edges) {
    d.out.sample(kEdgeUp, {{"edge", e.Name}, {"id", e.ID}},
                 flag(d.recent(srv.presence->lastContact(e.ID, e.LastSeen))));
  }
  for (const model::Site& s : srv.st.Sites) {
    // A site marked Local gets no sample at all, rather than a 0.
    if (!s.Local) {
      d.out.sample(kSiteUp, {{"site", s.Name}, {"org", d.orgName(s.OrgID)}, {"id", s.ID}},
                   flag(d.recent(srv.presence->lastContact(s.ID, s.LastSeen))));
    }
  }
}

void mappingSamples(Server& srv, Doc& d) REQUIRES(srv.mu) {
  for (const model::Mapping& m : srv.st.Mappings) {
    const MetricLabels port{{"port", m.Name}, {"org", d.orgName(m.OrgID)}, {"id", m.ID}};
    std::optional<model::MappingStatus> status = srv.presence->mappingStatus(m.ID);
    // A port that is disabled or has no reported status still gets a sample, with the value 0, so
    // its series does not disappear.
    d.out.sample(kPortListening, port, flag(m.Enabled && status && status->Error.empty()));
    if (status) {
      const auto& health = status->Targets;
      // Health results are matched to targets by position. The lists may differ in length, so the
      // loop stops at the shorter one: 2 results for 3 targets give 2 samples.
      for (size_t i = 0; i < health.size() && i < m.Targets.size(); ++i) {
        std::string target = m.Targets[i].Host + ":" + std::to_string(m.Targets[i].Port);
        d.out.sample(
            kTargetHealthy,
            {{"port", m.Name}, {"org", d.orgName(m.OrgID)}, {"target", target}, {"id", m.ID}},
            flag(health[i].Healthy));
      }
    }
    // A port without totals gets no counter samples, rather than zeros. The casts to double are
    // exact up to 2^53, and larger counts may be rounded.
    if (auto total = srv.st.Totals.find(m.ID); total != srv.st.Totals.end()) {
      d.out.sample(kConnections, port, static_cast<double>(total->second.Conns));
      d.out.sample(kBytesIn, port, static_cast<double>(total->second.BytesIn));
      d.out.sample(kBytesOut, port, static_cast<double>(total->second.BytesOut));
    }
  }
}

void relaySamples(Server& srv, Doc& d) REQUIRES(srv.mu) {
  for (const model::MailEgress& r : srv.st.MailEgress) {
    std::string_view org = d.orgName(r.OrgID);
    std::optional<std::string> error = srv.presence->relayError(r.ID);
    bool running = r.Enabled && (!error || error->empty());
    d.out.sample(kRelayListening, {{"relay", r.Name}, {"org", org}, {"id", r.ID}}, flag(running));
    std::optional<model::MailCheck> check = srv.presence->mailCheck(r.ID);
    // Without a check result there is nothing to judge, so the mail check and finding samples are
    // left out instead of reading as failures.
    if (!check) {
      continue;
    }
    const model::MailCheck& c = *check;
    const std::pair<std::string_view, bool> checks[] = {
        {"reverse_dns", c.PTRMatchesHelo},
        {"helo_resolves", c.HeloResolves},
        {"port25", c.Port25 == "open"},
    };
    for (const auto& [name, ok] : checks) {
      d.out.sample(kMailCheck, {{"relay", r.Name}, {"org", org}, {"check", name}, {"id", r.ID}},
                   flag(ok));
    }
    for (const Finding& f : deliverabilityFindings(r, srv.st.DKIM, c)) {
      // A finding with neither a domain nor one of these two ids is left out. Of those kept, the
      // status "pass" gives 1 and any other gives 0.
      if (!f.Domain.empty() || f.ID == "blocklist" || f.ID == "outcomes") {
        d.out.sample(kMailFinding,
                     {{"relay", r.Name},
                      {"org", org},
                      {"check", f.Label},
                      {"domain", f.Domain},
                      {"id", r.ID}},
                     flag(f.Status == "pass"));
      }
    }
  }
}

void alertAndCountSamples(Server& srv, Doc& d) REQUIRES(srv.mu) {
  std::map<std::string, int64_t> firing;  // organization name → firing alerts, by byte order
  for (const auto& [key, a] : srv.alertBook->open) {
    // An alert can be open without having fired, and such alerts are not counted.
    if (a.Fired) {
      // Counting by name merges organizations that share one, and alerts whose organization is
      // gone fall under the empty name. Since org is the sole label here, counting by id could
      // produce two samples with the same labels.
      firing[std::string(d.orgName(a.OrgID))] += 1;
    }
  }
  // An organization with no firing alert has no entry in the map and so no sample, not a 0.
  for (const auto& [org, n] : firing) {
    d.out.sample(kAlertsFiring, {{"org", org}}, static_cast<double>(n));
  }
  d.out.sample(kUsers, {}, static_cast<double>(srv.st.Users.size()));
  d.out.sample(kOrgs, {}, static_cast<double>(srv.st.Orgs.size()));
}

void plainText(http::Response& res, int status, std::string body) {
  res.status = status;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.body = std::move(body);
}

}  // namespace

std::string metricsDocumentLocked(Server& srv, Time now) {
  Doc d{now, offlineAfterOf(srv.options()), {}, {}};
  for (const Org& o : srv.st.Orgs) {
    d.orgNames.try_emplace(o.ID, o.Name);
  }
  // The order of these calls is the order of their samples in the document.
  agentSamples(srv, d);
  mappingSamples(srv, d);
  relaySamples(srv, d);
  alertAndCountSamples(srv, d);
  return d.out.take();
}

void getMetrics(Server& srv, http::Request& req, http::Response& res) {
  const std::string& want = srv.options().MetricsToken;
  // An unset token answers as if the route did not exist. This has to come before the comparison,
  // or a request with an empty token could match the empty setting.
  if (want.empty()) {
    writeNotFound(res);
    return;
  }
  // Compared in constant time, so the response time does not tell how much of the token matched.
  if (!constantTimeEquals(bearer(req), want)) {
    plainText(res, 401, "unauthorized\n");
    res.headers.set("WWW-Authenticate", "Bearer realm=\"metrics\"");
    return;
  }
  std::string doc;
  {
    MutexLock lock(srv.mu);
    doc = metricsDocumentLocked(srv, Time::now());
  }
  plainText(res, 200, std::move(doc));
  // Must follow plainText, which sets a Content-Type of its own. The version parameter marks the
  // body as the Prometheus text format.
  res.headers.set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace lf
