#include "server/agents/agent_config.hpp"

#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "server/agents/agent_runtime.hpp"
#include "server/agents/configdocs.hpp"
#include "server/core/agent_presence.hpp"
#include "server/http/reply.hpp"
#include "server/network/selfedge.hpp"

namespace lf {

namespace {

// How a poll finds its kind of agent and builds its kind of document.
struct EdgePoll {
  static constexpr std::string_view kBadToken = "bad edge token";
  static model::Edge* find(Server& srv, std::string_view token) REQUIRES(srv.mu) {
    return srv.agentRuntime->agents.edge(srv.st, token);
  }
  static std::optional<size_t> at(const ConfigSnapshot& snap, std::string_view id) {
    return snap.edgeAt(id);
  }
  static void reply(http::Response& res, const ConfigSnapshot& snap, size_t at) {
    writeSharedJSON(res, 200, snap.edgeDocument(at));
  }
};

struct SitePoll {
  static constexpr std::string_view kBadToken = "bad site token";
  static model::Site* find(Server& srv, std::string_view token) REQUIRES(srv.mu) {
    return srv.agentRuntime->agents.site(srv.st, token);
  }
  static std::optional<size_t> at(const ConfigSnapshot& snap, std::string_view id) {
    return snap.siteAt(id);
  }
  static void reply(http::Response& res, const ConfigSnapshot& snap, size_t at) {
    writeJSON(res, 200, siteConfig(snap, at));
  }
};

// The snapshot agents are answered from, built by the first poll that needs it: of the current
// version, or, while changes wait to be folded into the next wake-up, of the version that
// wake-up carries at least, so that a stream of changes costs a snapshot per wake-up and not
// one per change. The one it replaces goes to `retired`, for the caller to let go of after mu.
std::shared_ptr<const ConfigSnapshot> currentSnapshotLocked(
    Server& srv, std::shared_ptr<const ConfigSnapshot>& retired) REQUIRES(srv.mu) {
  auto told = static_cast<int64_t>(srv.hub().tellable(static_cast<uint64_t>(srv.st.Version)));
  if (srv.agentRuntime->configSnapshot == nullptr ||
      srv.agentRuntime->configSnapshot->Version < told) {
    std::optional<model::Mapping> dashboard;
    if (const model::Edge* self = findByID(srv.st.Edges, srv.st.Settings.SelfEdgeID)) {
      dashboard = selfMapping(srv, *self);
    }
    retired =
        std::exchange(srv.agentRuntime->configSnapshot, buildConfigSnapshot(srv.st, dashboard));
  }
  return srv.agentRuntime->configSnapshot;
}

void noContent(http::Response& res) {
  res.status = 204;
  res.body.clear();
}

// The end of a poll: 204 after a wait without a change, else the agent's document, or 401 when
// the agent went away meanwhile. Every answer counts as a sign of life.
template <class Kind>
void answer(Server& srv, const std::string& token, http::Response& res, bool changed)
    EXCLUDES(srv.mu) {
  Time now = Time::now();
  std::shared_ptr<const ConfigSnapshot> snap, retired;
  std::string id;
  {
    MutexLock lock(srv.mu);
    auto* agent = Kind::find(srv, token);
    if (agent != nullptr) {
      // No save here: the seen writer takes it to the database.
      agent->LastSeen = now;
      srv.seen.mark(*agent);
      srv.presence->contacted(agent->ID, now);
    }
    if (!changed) {
      noContent(res);
      return;
    }
    if (agent == nullptr) {
      fail(res, 401, Kind::kBadToken);
      return;
    }
    id = agent->ID;
    snap = currentSnapshotLocked(srv, retired);
  }
  std::optional<size_t> at = Kind::at(*snap, id);
  if (!at) {
    fail(res, 401, Kind::kBadToken);
    return;
  }
  Kind::reply(res, *snap, *at);
}

template <class Kind>
void poll(Server& srv, http::Request& req, http::Response& res) {
  std::string token = bearer(req);
  int64_t since = pollVersion(req.queryValue("v"));
  MutexLock lock(srv.mu);
  if (Kind::find(srv, token) == nullptr) {
    fail(res, 401, Kind::kBadToken);
    return;
  }
  srv.wait(res, since, [&srv, token = std::move(token)](http::Response& r, bool changed) {
    // The continuation runs on the I/O thread, outside the route's error handling.
    try {
      answer<Kind>(srv, token, r, changed);
    } catch (const std::exception& e) {
      logf("agent config: %s", e.what());
      r = http::Response{};
      fail(r, 500, "internal server error");
    }
  });
}

}  // namespace

int64_t pollVersion(std::string_view text) {
  bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return 0;
  }
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  uint64_t limit = negative ? kMax + 1 : kMax;
  uint64_t n = 0;
  for (char c : text) {
    auto digit = static_cast<uint64_t>(c - '0');
    if (n > (limit - digit) / 10) {
      return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    n = n * 10 + digit;
  }
  return negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

void getEdgeConfig(Server& srv, http::Request& req, http::Response& res) {
  poll<EdgePoll>(srv, req, res);
}

void getSiteConfig(Server& srv, http::Request& req, http::Response& res) {
  poll<SitePoll>(srv, req, res);
}

}  // namespace lf
