#include "server/telemetry/logs.hpp"

#include <charconv>
#include <unordered_map>

#include "base/log.hpp"
#include "base/text.hpp"
#include "server/agents/agent_runtime.hpp"
#include "server/http/reply.hpp"
#include "server/store/log_queries.hpp"

namespace lf {

namespace {

// Entries one batch may hold, and the longest text of each field an entry keeps: a batch is at
// most one request body, but many small entries would still cost far more memory than the body.
struct EntryLimits {
  static constexpr size_t kEntries = 10000;
  static constexpr size_t kRemote = 256;
  static constexpr size_t kMethod = 32;
  static constexpr size_t kHost = 512;
  static constexpr size_t kPath = 4096;
  static constexpr size_t kUser = 512;
  static constexpr size_t kResult = 64;
};
// Search texts are matched against every row of a listing.
constexpr size_t kMaxSearch = 256;
constexpr int64_t kServerAuditRows = 300;

bool readEntries(http::Request& req, http::Response& res, std::vector<model::LogEntry>& out) {
  json::Value body;
  if (!decodeBody(res, req, body)) {
    return false;
  }
  if (!body.is_array() || body.get_array().size() > EntryLimits::kEntries ||
      !json::decodeValue(body, out)) {
    fail(res, 400, "invalid request body");
    return false;
  }
  return true;
}

void cut(std::string& text, size_t limit) {
  if (text.size() > limit) {
    text = cutValidUTF8(text, limit);
  }
}

// Keeps the entries whose mapping or relay this edge serves, each with that record's
// organization and its texts cut to their limits.
void keepServedLocked(Server& srv, std::string_view edgeID, std::vector<model::LogEntry>& entries)
    REQUIRES(srv.mu) {
  std::unordered_map<std::string_view, std::string_view> orgOf;
  for (const model::Mapping* m : srv.agentRuntime->owned.mappingsOfEdge(srv.st, edgeID)) {
    orgOf.emplace(m->ID, m->OrgID);
  }
  for (const model::MailEgress* r : srv.agentRuntime->owned.relaysOfEdge(srv.st, edgeID)) {
    orgOf.emplace(r->ID, r->OrgID);
  }
  std::erase_if(entries, [&](model::LogEntry& e) {
    auto it = orgOf.find(e.Mapping);
    if (it == orgOf.end()) {
      return true;
    }
    e.OrgID = it->second;
    e.ID = 0;
    cut(e.Remote, EntryLimits::kRemote);
    cut(e.Method, EntryLimits::kMethod);
    cut(e.Host, EntryLimits::kHost);
    cut(e.Path, EntryLimits::kPath);
    cut(e.User, EntryLimits::kUser);
    cut(e.Result, EntryLimits::kResult);
    return false;
  });
}

// A whole decimal number, or 0 for anything else (absent, signs and digits mixed with text).
int64_t number(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

// A listing that could not be read is an error, never an empty log.
void readFailed(http::Response& res, const Error& err) {
  logf("logs: %v", err);
  fail(res, 500, "the log could not be read; try again, and see the server's log if it persists");
}

void writeAudit(http::Response& res, const Result<std::vector<AuditEntry>>& rows) {
  if (!rows) {
    readFailed(res, rows.error());
    return;
  }
  writeJSON(res, 200, *rows);
}

}  // namespace

void postEdgeLogs(Server& srv, http::Request& req, http::Response& res) {
  std::vector<model::LogEntry> entries;
  if (!readEntries(req, res, entries)) {
    return;
  }
  {
    MutexLock lock(srv.mu);
    const model::Edge* edge = srv.agentRuntime->agents.edge(srv.st, bearer(req));
    if (edge == nullptr) {
      fail(res, 401, "bad edge token");
      return;
    }
    keepServedLocked(srv, edge->ID, entries);
  }
  // The batch is stored whole or not at all, so the edge may send it again.
  if (auto added = srv.events().addAccess(entries); !added) {
    logf("access log: %v", added.error());
    fail(res, 503, "the log entries could not be stored; send them again later");
    return;
  }
  writeOK(res);
}

void getOrgLogs(Server& srv, http::Request& req, http::Response& res, const orgCtx& c) {
  int64_t limit = number(req.queryValue("limit"));
  int64_t before = number(req.queryValue("before"));
  if (req.queryValue("kind") == "audit") {
    writeAudit(res, srv.events().queryAudit(c.Org.ID, limit, before));
    return;
  }
  AccessQuery q;
  q.Mapping = req.queryValue("mapping");
  q.Search = trimmed(req.queryValue("q"));
  q.ResultPrefix = req.queryValue("result");
  if (q.Search.size() > kMaxSearch || q.ResultPrefix.size() > kMaxSearch) {
    failf(res, 400, "search text is too long (at most %d characters)", kMaxSearch);
    return;
  }
  q.StatusClass = number(req.queryValue("status"));
  q.Before = before;
  q.Limit = limit;
  Result<AccessPage> page = srv.events().queryAccess(c.Org.ID, q);
  if (!page) {
    readFailed(res, page.error());
    return;
  }
  // A search that stopped at the scan bound says where to go on: older rows are listed with
  // this value as "before".
  if (page->SearchedDown != 0) {
    res.headers.set(kSearchContinueHeader, std::to_string(page->SearchedDown));
  }
  writeJSON(res, 200, page->Entries);
}

void getServerAudit(Server& srv, http::Request&, http::Response& res, const principal&) {
  writeAudit(res, srv.events().queryAudit("", kServerAuditRows, 0));
}

}  // namespace lf
