#include "server/alerts/problems.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/format.hpp"
#include "server/alerts/alert_book.hpp"
#include "server/core/agent_presence.hpp"
#include "server/mail/deliverability.hpp"
#include "server/mail/dmarc.hpp"

namespace lf {

namespace {

using std::chrono::nanoseconds;

// What one run has found so far: the agents judged offline, which silence what depends on
// them, and the table.
struct Found {
  Time now;
  nanoseconds offlineAfter;
  std::set<std::string> offlineEdges;
  std::set<std::string> offlineSites;
  problemTable table;

  void add(const std::string& key, const std::string& org, const std::string& kind,
           const std::string& name, const std::string& msg) {
    table[key] = problem{org, kind, name, msg};
  }
};

// A positive age rounded to whole seconds, as 5s, 2m5s or 1h0m0s.
std::string ageText(nanoseconds age) {
  int64_t s = age.count() / 1000000000;
  if (age.count() % 1000000000 >= 500000000) {
    ++s;
  }
  if (s < 60) {
    return format("%ds", s);
  }
  if (s < 3600) {
    return format("%dm%ds", s / 60, s % 60);
  }
  return format("%dh%dm%ds", s / 3600, s / 60 % 60, s % 60);
}

// The age text of an agent last seen at `lastSeen` when it counts as offline; an agent that
// never called in never does.
std::optional<std::string> offlineFor(Time lastSeen, const Found& f) {
  if (lastSeen.isZero()) {
    return std::nullopt;
  }
  nanoseconds age = f.now.since(lastSeen);
  if (age <= f.offlineAfter) {
    return std::nullopt;
  }
  return ageText(age);
}

void addOnce(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) {
    list.push_back(item);
  }
}

// One server-wide problem per offline edge, and the same once for every organization with a
// mapping or, after those, a mail relay on it.
void edgeProblems(Server& srv, Found& f) REQUIRES(srv.mu) {
  std::map<std::string, std::string> message;  // offline edge id → its sentence
  for (const model::Edge& e : srv.st.Edges) {
    if (std::optional<std::string> age =
            offlineFor(srv.presence->lastContact(e.ID, e.LastSeen), f)) {
      f.offlineEdges.insert(e.ID);
      message[e.ID] = format("Edge %s has not contacted Lanterfell for %s", e.Name, *age);
    }
  }
  if (message.empty()) {
    return;
  }
  std::map<std::string, std::vector<std::string>> orgs;  // offline edge id → organizations
  for (const model::Mapping& m : srv.st.Mappings) {
    if (message.contains(m.EdgeID)) {
      addOnce(orgs[m.EdgeID], m.OrgID);
    }
  }
  for (const model::MailEgress& r : srv.st.MailEgress) {
    if (message.contains(r.EdgeID)) {
      addOnce(orgs[r.EdgeID], r.OrgID);
    }
  }
  for (const model::Edge& e : srv.st.Edges) {
    auto msg = message.find(e.ID);
    if (msg == message.end()) {
      continue;
    }
    std::string key = "edge:" + e.ID + "@";
    f.add(key, "", "edge", e.Name, msg->second);
    for (const std::string& org : orgs[e.ID]) {
      f.add(key + org, org, "edge", e.Name, msg->second);
    }
  }
}

void siteProblems(Server& srv, Found& f) REQUIRES(srv.mu) {
  for (const model::Site& s : srv.st.Sites) {
    if (s.Local) {
      continue;
    }
    if (std::optional<std::string> age =
            offlineFor(srv.presence->lastContact(s.ID, s.LastSeen), f)) {
      f.offlineSites.insert(s.ID);
      f.add("site:" + s.ID, s.OrgID, "site", s.Name,
            format("Site %s has not contacted Lanterfell for %s", s.Name, *age));
    }
  }
}

// What the edge last reported for its enabled mappings: listen errors, certificate errors
// and targets that do not answer (unless health checks are off or the target's site is
// offline).
void mappingProblems(Server& srv, Found& f) REQUIRES(srv.mu) {
  for (const model::Mapping& m : srv.st.Mappings) {
    if (!m.Enabled || f.offlineEdges.contains(m.EdgeID)) {
      continue;
    }
    std::optional<model::MappingStatus> reported = srv.presence->mappingStatus(m.ID);
    if (!reported) {
      continue;
    }
    const model::MappingStatus& s = *reported;
    if (!s.Error.empty()) {
      f.add("port:" + m.ID, m.OrgID, "port", m.Name,
            format("%s can't listen: %s", m.Name, s.Error));
    }
    if (s.Cert.starts_with("error")) {
      f.add("cert:" + m.ID, m.OrgID, "certificate", m.Name,
            format("%s has a certificate problem: %s", m.Name, s.Cert));
    }
    if (m.HealthSeconds == -1) {
      continue;
    }
    size_t judged = std::min(s.Targets.size(), m.Targets.size());
    for (size_t k = 0; k < judged; ++k) {
      const model::Target& t = m.Targets[k];
      if (s.Targets[k].Healthy || f.offlineSites.contains(t.SiteID)) {
        continue;
      }
      f.add("target:" + m.ID + ":" + std::to_string(k), m.OrgID, "target", m.Name,
            format("%s: the target %s:%d isn't answering (%s)", m.Name, t.Host, t.Port,
                   s.Targets[k].Detail));
    }
  }
}

// A relay is judged only while it is enabled and both of its agents are online.
bool relayJudged(const model::MailEgress& r, const Found& f) {
  return r.Enabled && !f.offlineEdges.contains(r.EdgeID) && !f.offlineSites.contains(r.SiteID);
}

void relayRunProblems(Server& srv, Found& f) REQUIRES(srv.mu) {
  for (const model::MailEgress& r : srv.st.MailEgress) {
    if (!relayJudged(r, f)) {
      continue;
    }
    std::optional<std::string> run = srv.presence->relayError(r.ID);
    if (run && !run->empty()) {
      f.add("mail:" + r.ID, r.OrgID, "mail", r.Name,
            format("Mail relay %s can't run: %s", r.Name, *run));
    }
    std::optional<model::MailCheck> check = srv.presence->mailCheck(r.ID);
    if (!check) {
      continue;
    }
    const model::MailCheck& c = *check;
    if (!c.PTRMatchesHelo) {
      f.add("mailptr:" + r.ID, r.OrgID, "mail", r.Name,
            format("%s: reverse DNS of %s doesn't match %s, so receiving servers may reject "
                   "its mail",
                   r.Name, r.SourceIP, r.HeloName));
    }
    if (!c.HeloResolves) {
      f.add("mailhelo:" + r.ID, r.OrgID, "mail", r.Name,
            format("%s: %s doesn't resolve to %s", r.Name, r.HeloName, r.SourceIP));
    }
    if (!c.Port25.empty() && c.Port25 != "open") {
      f.add("mail25:" + r.ID, r.OrgID, "mail", r.Name,
            format("%s: can't connect out on port 25 from %s", r.Name, r.SourceIP));
    }
  }
}

// Findings with keys of their own elsewhere: reverse DNS, HELO and port 25 above, DKIM keys
// below.
bool coveredElsewhere(const Finding& finding) {
  return finding.ID == "ptr" || finding.ID == "helo" || finding.ID == "port25" ||
         finding.ID.starts_with("dkim:");
}

void relayFindingProblems(Server& srv, Found& f) REQUIRES(srv.mu) {
  for (const model::MailEgress& r : srv.st.MailEgress) {
    if (!relayJudged(r, f)) {
      continue;
    }
    std::optional<model::MailCheck> check = srv.presence->mailCheck(r.ID);
    if (!check) {
      continue;
    }
    for (const Finding& finding : deliverabilityFindings(r, srv.st.DKIM, *check)) {
      if (!alertWorthy(finding) || coveredElsewhere(finding)) {
        continue;
      }
      std::string msg = format("%s: %s: %s", r.Name, finding.Label, finding.Detail);
      if (!finding.Hint.empty()) {
        msg += ". " + finding.Hint;
      }
      f.add("mailfind:" + r.ID + ":" + finding.ID, r.OrgID, "mail", r.Name, msg);
    }
  }
}

// A DKIM key is judged by the first enabled relay of its organization whose edge is online
// (its site does not matter: the edge checks DNS) and that reports the key missing or
// mismatched.
void dkimProblems(Server& srv, Found& f) REQUIRES(srv.mu) {
  for (const model::DKIMKey& k : srv.st.DKIM) {
    for (const model::MailEgress& r : srv.st.MailEgress) {
      if (r.OrgID != k.OrgID || !r.Enabled || f.offlineEdges.contains(r.EdgeID)) {
        continue;
      }
      std::optional<model::MailCheck> check = srv.presence->mailCheck(r.ID);
      if (!check) {
        continue;
      }
      auto word = check->DKIM.find(k.ID);
      if (word == check->DKIM.end() || (word->second != "missing" && word->second != "mismatch")) {
        continue;
      }
      f.add("dkim:" + k.ID, k.OrgID, "mail", k.Domain,
            format("DKIM key %s._domainkey.%s is %s in DNS, so signed mail will fail "
                   "verification",
                   k.Selector, k.Domain, word->second));
      break;
    }
  }
}

// The mappings the traffic step looks at: enabled, on an online edge, of an organization that
// asks for a spike check or a daily limit.
std::vector<trafficCheck> trafficChecks(Server& srv, const Found& f) REQUIRES(srv.mu) {
  std::unordered_map<std::string_view, const Org*> orgs;
  for (const Org& o : srv.st.Orgs) {
    if (o.TrafficSpikeFactor >= 1 || o.TrafficDailyMB >= 1) {
      orgs.emplace(o.ID, &o);
    }
  }
  std::vector<trafficCheck> out;
  if (orgs.empty()) {
    return out;
  }
  for (const model::Mapping& m : srv.st.Mappings) {
    auto org = orgs.find(m.OrgID);
    if (!m.Enabled || org == orgs.end() || f.offlineEdges.contains(m.EdgeID)) {
      continue;
    }
    out.push_back(
        {m.ID, m.OrgID, m.Name, org->second->TrafficSpikeFactor, org->second->TrafficDailyMB});
  }
  return out;
}

// Every organization owning a DKIM key, with its relays' addresses.
std::vector<dmarcCheck> dmarcChecks(Server& srv) REQUIRES(srv.mu) {
  std::set<std::string> orgs;
  for (const model::DKIMKey& k : srv.st.DKIM) {
    orgs.insert(k.OrgID);
  }
  std::vector<dmarcCheck> out;
  for (const std::string& org : orgs) {
    out.push_back({org, relayAddressesLocked(srv, org)});
  }
  return out;
}

// The text before the first `sep` and the text after it (empty when there is none).
std::pair<std::string, std::string> cut(std::string_view s, char sep) {
  size_t at = s.find(sep);
  if (at == std::string_view::npos) {
    return {std::string(s), ""};
  }
  return {std::string(s.substr(0, at)), std::string(s.substr(at + 1))};
}

// True when no record of the list has the id, or its agent reported on it.
template <class List, class Reported>
bool goneOrReported(const List& list, const Reported& reported, const std::string& id) {
  return findByID(list, id) == nullptr || reported(id).has_value();
}

}  // namespace

std::chrono::nanoseconds offlineAfterOf(const Options& o) {
  if (o.OfflineAfter > std::chrono::milliseconds(0)) {
    return o.OfflineAfter;
  }
  return std::chrono::seconds(90);
}

problemScan scanProblemsLocked(Server& srv, Time now) {
  Found f{now, offlineAfterOf(srv.options()), {}, {}, {}};
  edgeProblems(srv, f);
  siteProblems(srv, f);
  mappingProblems(srv, f);
  relayRunProblems(srv, f);
  relayFindingProblems(srv, f);
  dkimProblems(srv, f);
  std::set<std::string> judgeable;
  for (const auto& [key, open] : srv.alertBook->open) {
    if (!f.table.contains(key) && judgeableLocked(srv, open)) {
      judgeable.insert(key);
    }
  }
  return problemScan{std::move(f.table), std::move(judgeable), trafficChecks(srv, f),
                     dmarcChecks(srv)};
}

problemScan findProblems(Server& srv, Time now) {
  problemScan scan;
  {
    MutexLock lock(srv.mu);
    scan = scanProblemsLocked(srv, now);
  }
  // Their keys are theirs alone, so the order in which the steps enter problems is no matter.
  const addProblem add = [&scan](const std::string& key, const std::string& org,
                                 const std::string& kind, const std::string& name,
                                 const std::string& msg) {
    scan.table[key] = problem{org, kind, name, msg};
  };
  trafficProblems(srv.events(), scan.traffic, now, add);
  dmarcProblems(srv.events(), scan.dmarc, add);
  return scan;
}

bool judgeableLocked(Server& srv, const alertState& alert) {
  auto [prefix, rest] = cut(alert.Key, ':');
  const AgentPresence& p = *srv.presence;
  auto status = [&p](const std::string& id) { return p.mappingStatus(id); };
  auto run = [&p](const std::string& id) { return p.relayError(id); };
  auto check = [&p](const std::string& id) { return p.mailCheck(id); };
  if (prefix == "port" || prefix == "cert") {
    return goneOrReported(srv.st.Mappings, status, rest);
  }
  if (prefix == "target") {
    return goneOrReported(srv.st.Mappings, status, cut(rest, ':').first);
  }
  if (prefix == "mail") {
    return goneOrReported(srv.st.MailEgress, run, rest);
  }
  if (prefix == "mailptr" || prefix == "mailhelo" || prefix == "mail25") {
    return goneOrReported(srv.st.MailEgress, check, rest);
  }
  if (prefix == "mailfind") {
    return goneOrReported(srv.st.MailEgress, check, cut(rest, ':').first);
  }
  if (prefix == "dkim") {
    return p.anyMailCheck();
  }
  return true;
}

}  // namespace lf
