/*
 * Renders the server's current state as one plain-text metrics document and serves it over HTTP to
 * callers that present the configured bearer token. The request handler checks the token first,
 * then holds the server's mu while a builder walks edges, sites, mappings, mail relays and alerts
 * and appends samples to a single writer. The finished text is sent after the lock is released.
 * All steps share the table of organization names filled in the constructor, so the state must
 * stay unchanged from construction until the text is taken.
 */
#include "server/metrics.hpp"

#include <map>
#include <string>
#include <unordered_map>

#include "base/crypto.hpp"
#include "server/deliverability.hpp"
#include "server/metrics_text.hpp"
#include "server/problems.hpp"
#include "server/reply.hpp"

namespace lf {

namespace {

constexpr MetricFamily kEdgeUp{"lanterfell_edge_up", "gauge",
                               "1 if the edge contacted Lanterfell recently"};
constexpr MetricFamily kSiteUp{"lanterfell_site_up", "gauge",
                               "1 if the site agent contacted Lanterfell recently"};
constexpr MetricFamily kPortListening{"lanterfell_port_listening", "gauge",
                                      "1 if the edge reports the port is open"};
constexpr MetricFamily kTargetHealthy{"lanterfell_target_healthy", "gauge",
                                      "1 if the target passes its health check"};
// This counter and the two byte counters below are copied from a mapping's stored totals, whereas
// the gauges are worked out anew for each document.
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

// Builds one document from the state as it stands; every reference points into the state.
class MetricsBuilder {
 public:
  // Indexes the organizations once, so that labelling a sample needs no scan of the list. Should
  // an id occur twice, the first name is kept.
  MetricsBuilder(Server& srv, Time now) REQUIRES(srv.mu) : srv_(srv), now_(now) {
    for (const Org& o : srv.st.Orgs) {
      orgNames_.try_emplace(o.ID, o.Name);
    }
  }

  void agents() REQUIRES(srv_.mu);
  void mappings() REQUIRES(srv_.mu);
  void relays() REQUIRES(srv_.mu);
  void alertsAndCounts() REQUIRES(srv_.mu);
  std::string take() { return out_.take(); }

 private:
  // Empty when the organization no longer exists.
  std::string_view orgName(const std::string& id) const {
    // The view returned points into orgNames_, which nothing changes after the constructor, so it
    // stays valid as long as the builder does.
    auto it = orgNames_.find(id);
    return it == orgNames_.end() ? std::string_view() : std::string_view(it->second);
  }
  // A zero time counts as down whatever the limit is. An age equal to the limit still counts as
  // up: with a limit of 90 s, contact 90 s ago gives true and 91 s ago gives false.
  bool recent(Time lastSeen) const REQUIRES(srv_.mu) {
    return !lastSeen.isZero() && now_.since(lastSeen) <= offlineAfterOf(srv_.options());
  }

  Server& srv_;
  Time now_;
  std::unordered_map<std::string, std::string> orgNames_;
  MetricsWriter out_;
};

void MetricsBuilder::agents() {
  for (const model::Edge& e : srv_.st.Edges) {
    out_.sample(kEdgeUp, {{"edge", e.Name}, {"id", e.ID}}, flag(recent(e.LastSeen)));
  }
  for (const model::Site& s : srv_.st.Sites) {
    // A local site gets no sample at all, rather than a 0 that would look like an outage.
    if (!s.Local) {
      out_.sample(kSiteUp, {{"site", s.Name}, {"org", orgName(s.OrgID)}, {"id", s.ID}},
                  flag(recent(s.LastSeen)));
    }
  }
}

void MetricsBuilder::mappings() {
  for (const model::Mapping& m : srv_.st.Mappings) {
    // One label set serves the listening gauge and the three counters, so their series can be
    // matched with each other. The id keeps two ports of the same name apart.
    const MetricLabels port{{"port", m.Name}, {"org", orgName(m.OrgID)}, {"id", m.ID}};
    auto status = srv_.status.find(m.ID);
    bool known = status != srv_.status.end();
    // A mapping without a status entry gives 0, as does a disabled one or one whose status carries
    // an error. Relays differ: there a missing status counts as running.
    out_.sample(kPortListening, port, flag(m.Enabled && known && status->second.Error.empty()));
    if (known) {
      const auto& health = status->second.Targets;
      // Results and targets are paired by position, and the loop ends with the shorter list. With
      // three results but two configured targets, two samples are written and no index runs past
      // either list.
      for (size_t i = 0; i < health.size() && i < m.Targets.size(); ++i) {
        std::string target = m.Targets[i].Host + ":" + std::to_string(m.Targets[i].Port);
        out_.sample(kTargetHealthy,
                    {{"port", m.Name}, {"org", orgName(m.OrgID)}, {"target", target}, {"id", m.ID}},
                    flag(health[i].Healthy));
      }
    }
    // A mapping without stored totals has no counter series, which is not the same as counters at
    // 0.
    if (auto total = srv_.st.Totals.find(m.ID); total != srv_.st.Totals.end()) {
      out_.sample(kConnections, port, static_cast<double>(total->second.Conns));
      out_.sample(kBytesIn, port, static_cast<double>(total->second.BytesIn));
      out_.sample(kBytesOut, port, static_cast<double>(total->second.BytesOut));
    }
  }
}

void MetricsBuilder::relays() {
  for (const model::MailEgress& r : srv_.st.MailEgress) {
    std::string_view org = orgName(r.OrgID);
    auto status = srv_.mailStatus.find(r.ID);
    // Only a non-empty status text marks an enabled relay as down; having no entry is taken as
    // running.
    bool running = r.Enabled && (status == srv_.mailStatus.end() || status->second.empty());
    out_.sample(kRelayListening, {{"relay", r.Name}, {"org", org}, {"id", r.ID}}, flag(running));
    auto check = srv_.mailChecks.find(r.ID);
    // Without a check result there is nothing to judge, so the relay keeps its listening sample
    // and gets no check or finding samples.
    if (check == srv_.mailChecks.end()) {
      continue;
    }
    const model::MailCheck& c = check->second;
    // For port25 only the text "open" passes; an empty or different value gives 0.
    const std::pair<std::string_view, bool> checks[] = {
        {"reverse_dns", c.PTRMatchesHelo},
        {"helo_resolves", c.HeloResolves},
        {"port25", c.Port25 == "open"},
    };
    for (const auto& [name, ok] : checks) {
      out_.sample(kMailCheck, {{"relay", r.Name}, {"org", org}, {"check", name}, {"id", r.ID}},
                  flag(ok));
    }
    for (const Finding& f : deliverabilityFindings(r, srv_.st.DKIM, c)) {
      // Findings tied to a domain are kept, and of those without one only these two. Any status
      // other than "pass" is written as 0.
      if (!f.Domain.empty() || f.ID == "blocklist" || f.ID == "outcomes") {
        out_.sample(kMailFinding,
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

void MetricsBuilder::alertsAndCounts() {
  std::map<std::string, int64_t> firing;  // organization name → firing alerts, by byte order
  for (const auto& [key, a] : srv_.alerts) {
    if (a.Fired) {
      // Counting goes by name, not id: organizations with the same name share one count, and
      // alerts whose organization is not found are gathered under the empty name.
      firing[std::string(orgName(a.OrgID))] += 1;
    }
  }
  // An organization with no fired alert has no entry here, so its series is absent instead of 0.
  for (const auto& [org, n] : firing) {
    out_.sample(kAlertsFiring, {{"org", org}}, static_cast<double>(n));
  }
  out_.sample(kUsers, {}, static_cast<double>(srv_.st.Users.size()));
  out_.sample(kOrgs, {}, static_cast<double>(srv_.st.Orgs.size()));
}

void plainText(http::Response& res, int status, std::string body) {
  res.status = status;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.body = std::move(body);
}

}  // namespace

// The caller must hold srv.mu for the whole call. The order of the steps is the order in which
// samples reach the writer.
std::string metricsDocumentLocked(Server& srv, Time now) {
  MetricsBuilder b(srv, now);
  b.agents();
  b.mappings();
  b.relays();
  b.alertsAndCounts();
  return b.take();
}

void getMetrics(Server& srv, http::Request& req, http::Response& res) {
  const std::string& want = srv.options().MetricsToken;
  // An empty configured token switches the route off. This test has to come before the comparison,
  // where an empty token from the request would equal it.
  if (want.empty()) {
    writeNotFound(res);
    return;
  }
  if (!constantTimeEquals(bearer(req), want)) {
    plainText(res, 401, "unauthorized\n");
    // A 401 answer has to name the authentication scheme expected.
    res.headers.set("WWW-Authenticate", "Bearer realm=\"metrics\"");
    return;
  }
  std::string doc;
  {
    // The lock covers only the building. The document is a string of its own, so it can be handed
    // to the response after the lock is gone.
    MutexLock lock(srv.mu);
    doc = metricsDocumentLocked(srv, Time::now());
  }
  plainText(res, 200, std::move(doc));
  // Has to follow plainText, which sets a content type without the format version.
  res.headers.set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace lf
