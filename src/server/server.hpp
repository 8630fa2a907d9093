#pragma once
// The whole server is one object: the persisted configuration (`state`), the in-memory tables
// of what agents and visitors report, the store and the background loops. One mutex, `mu`,
// guards nearly all of it; every handler takes it for its whole read or change, including the
// write-through to the store. Operations whose name ends in `Locked` expect `mu` held.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/http/message.hpp"
#include "base/http/router.hpp"
#include "base/http/wakehub.hpp"
#include "base/time.hpp"
#include "lib/model/model.hpp"
#include "lib/secretbox/secretbox.hpp"
#include "server/db.hpp"
#include "server/records.hpp"
#include "server/state.hpp"

namespace lf {

inline constexpr std::string_view kSessionCookie = "lf_session";
// Every API key token begins with this marker, then the key id, "_" and the secret.
inline constexpr std::string_view kAPIKeyMarker = "lfk_";

// Start-up options, filled by the entry point; read-only afterwards except SelfTunnel.
struct Options {
  std::string AdminEmail;
  std::string AdminPassword;
  std::string DashboardURL;
  std::string MasterKey;
  std::string MetricsToken;
  int64_t LogRetentionDays = 0;
  std::chrono::milliseconds AlertInterval{0};
  std::chrono::milliseconds AlertDebounce{0};
  std::chrono::milliseconds OfflineAfter{0};
  std::string SelfDomain;
  std::string SelfTarget;
  std::string SelfTunnel;
  std::string Version;
  bool AutoUpdate = false;
  std::string UpdateServer;
  std::string UpdateRepo;
  // How long a configuration long-poll waits for a change; tests shorten it.
  std::chrono::milliseconds PollWait = std::chrono::seconds(25);
  // How many steps of the tunnel address plan allocation may use (all 65,534 of
  // 100.89.0.0/16); tests shrink it to run out of addresses.
  int64_t TunnelIPSteps = 65534;
};

// The identified caller of one request: a user (copy) or an API key (copy).
struct principal {
  lf::User User;
  std::optional<APIKey> Key;
  bool serverKey() const { return Key && Key->OrgID.empty(); }
};

// The organization context handed to every organization route.
struct orgCtx {
  lf::Org Org;
  bool Admin = false;
  lf::User User;
  std::optional<APIKey> Key;
  std::string Actor;  // written into audit entries
};

// Who may reach a route; the guard runs before the handler.
enum class Guard {
  Public,           // no guard; the handler may verify something itself
  Principal,        // the handler resolves the caller and filters by it
  User,             // a signed-in user by session cookie
  ServerAdmin,      // a signed-in server administrator or a server-wide API key
  ServerAdminUser,  // a signed-in user who is server administrator
  Member,           // any caller allowed into the organization of the path
  OrgAdmin,         // a caller who may administer that organization
  Agent,            // the agent token, verified by the handler
  Visitor,          // the visitor sign-in wrapper
};

struct Guarded {
  Guard guard;
  http::Handler handler;
};

struct ApiRoute {
  std::string method;
  std::string pattern;
  Guarded guarded;
  http::Work work = http::Work::Inline;
  size_t bodyLimit = http::kDefaultBodyLimit;
};

// bcrypt hash (cost 10) of a password of at least 8 bytes.
Result<std::string> hashPassword(std::string_view password);
// A fresh record identifier: 6 random bytes as 12 lowercase hexadecimal characters.
std::string newID();

using PrincipalHandler = std::function<void(http::Request&, http::Response&, const principal&)>;
using OrgHandler = std::function<void(http::Request&, http::Response&, const orgCtx&)>;

class Server {
 public:
  // Builds and starts the server on the data directory.
  static Result<std::unique_ptr<Server>> New(const std::string& dir, Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops the background loops and closes the database; later calls do nothing.
  void Close();

  // The HTTP handler for everything: the production route table plus the "/" fallback.
  std::shared_ptr<const http::Router> Handler();
  // A handler over another route table (tests prove the guards with their own rows).
  std::shared_ptr<const http::Router> handlerFor(std::vector<ApiRoute> routes);
  std::vector<ApiRoute> routes();
  http::WakeHub& hub() { return hub_; }

  // ---- change announcement and persistence (caller holds mu) ----
  void bump();
  Status save();
  // The long-poll wait. When the version is already above `since`, `then` runs at once with
  // true, still under the caller's mu. Otherwise the response is parked and `then` runs later
  // on the I/O thread without mu: true on the next change, false after the poll time-out,
  // and never for a client that went away.
  void wait(http::Response& res, int64_t since,
            std::function<void(http::Response&, bool changed)> then);

  // ---- guards ----
  Guarded asPublic(http::Handler h);
  Guarded asAgent(http::Handler h);
  Guarded asPrincipal(http::Handler h);
  Guarded asUser(PrincipalHandler h);
  Guarded asServerAdmin(PrincipalHandler h);
  Guarded asServerAdminUser(PrincipalHandler h);
  Guarded asMember(OrgHandler h);
  Guarded asOrgAdmin(OrgHandler h);

  // ---- shared operations ----
  std::optional<principal> principalFrom(const http::Request& req);
  // The rate limiter: at most `limit` accepted attempts per `window` for the key.
  bool allow(const std::string& key, size_t limit, std::chrono::milliseconds window);
  // Drops limiter keys whose last attempt is older than every window in use.
  void pruneLimitsLocked(std::chrono::milliseconds olderThan);
  Org* findOrgLocked(std::string_view id);
  Role* findRoleLocked(std::string_view id);
  User* userByEmailLocked(std::string_view email);
  User* findUserLocked(std::string_view id);
  Member* memberLocked(std::string_view userID, std::string_view orgID);
  // Writes one audit entry; runs on the pool without mu.
  void audit(std::string_view orgID, std::string_view actor, std::string_view action,
             std::string_view detail);

  // ---- accounts and sessions ----
  Status createFirstAdmin(std::string_view email, std::string_view name,
                          std::string_view password, std::string_view orgName);
  // Creates a session for the user and sets its cookie on the response.
  void startSession(http::Request& req, http::Response& res, const std::string& userID);

  // ---- organizations ----
  // Adds an organization with its two built-in roles; returns it and its "Admin" role.
  std::pair<Org, Role> newOrgLocked(std::string_view name, bool allowLocal);
  // Memberships of the organization, other than leaveOut's, whose role is an admin role.
  int64_t adminCountLocked(std::string_view orgID, std::string_view leaveOut);
  // Signs out every visitor of the organization's protected mappings.
  void revokeOrgVisitorsLocked(std::string_view orgID);

  // ---- mappings ----
  // Stores or drops the mapping's password and PIN hashes (nullopt: unchanged, empty: remove)
  // and sets its Auth.Password and Auth.Pin to match what is stored.
  void applySecretsLocked(model::Mapping& m, const std::optional<std::string>& password,
                          const std::optional<std::string>& pin);
  // Removes what belongs to a mapping besides the mapping itself.
  void dropMappingLocked(const std::string& id);
  model::Mapping* orgMappingLocked(std::string_view orgID, std::string_view id);

  // ---- edges, sites and domains ----
  // The lowest free tunnel address, or empty text when the plan is used up.
  std::string allocIPLocked();
  model::Edge* findEdgeLocked(std::string_view id);
  // Whether the organization may see the site: its own sites, and the local sites of the
  // edges it may use when it allows local sites.
  bool siteVisibleLocked(const lf::Org& org, const model::Site& site);
  bool siteOnlineLocked(const model::Site& site);
  // The system resolver: every IPv4 and IPv6 address of the name.
  static Result<std::vector<std::string>> systemResolve(const std::string& name);
  // Resolves domain names for the DNS check; tests put a stand-in here. Guarded by mu.
  std::function<Result<std::vector<std::string>>(const std::string&)> resolveHost =
      &Server::systemResolve;

  // ---- access for tests and the entry point ----
  std::mutex mu;
  state& stLocked() { return st; }
  DB& db() { return *db_; }
  const Options& options() const { return opts; }
  const std::string& dir() const { return dir_; }

 private:
  Server(std::string dir, Options options, std::unique_ptr<DB> db);

  // The steps of New, in their order; the empty ones are filled by the features they belong to.
  Status loadState();
  Status finishStart();
  Status migrateLegacy();
  void importLegacyLogs();
  void backfillTunnelIPs();
  Status createFirstAdminFromOptions();
  void finishSelfUpdateLog();
  Status ensureSelfEdge();
  void loadAlerts();
  void startLoops();
  void housekeeping();

  // Answers after a pause without holding a thread.
  void delayReply(http::Response& res, std::chrono::milliseconds delay,
                  std::function<void(http::Response&)> reply);

  // Handlers, by area; the route table in routes.cpp says who may reach each.
  void getPublic(http::Request& req, http::Response& res);
  void postSetup(http::Request& req, http::Response& res);
  void postLogin(http::Request& req, http::Response& res);
  void postLogout(http::Request& req, http::Response& res, const principal& p);
  void getMe(http::Request& req, http::Response& res, const principal& p);
  void putMe(http::Request& req, http::Response& res, const principal& p);
  void postPassword(http::Request& req, http::Response& res, const principal& p);
  void getSessions(http::Request& req, http::Response& res, const principal& p);
  void deleteSession(http::Request& req, http::Response& res, const principal& p);
  void revokeOtherSessions(http::Request& req, http::Response& res, const principal& p);

  void listOrgs(http::Request& req, http::Response& res);
  void createOrg(http::Request& req, http::Response& res, const principal& p);
  void updateOrg(http::Request& req, http::Response& res, const orgCtx& ctx);
  void deleteOrg(http::Request& req, http::Response& res, const orgCtx& ctx);
  void listRoles(http::Request& req, http::Response& res, const orgCtx& ctx);
  void saveRole(http::Request& req, http::Response& res, const orgCtx& ctx);
  void deleteRole(http::Request& req, http::Response& res, const orgCtx& ctx);
  void listMembers(http::Request& req, http::Response& res, const orgCtx& ctx);
  void setMemberRole(http::Request& req, http::Response& res, const orgCtx& ctx);
  void removeMember(http::Request& req, http::Response& res, const orgCtx& ctx);

  void createMapping(http::Request& req, http::Response& res, const orgCtx& ctx);
  void updateMapping(http::Request& req, http::Response& res, const orgCtx& ctx);
  void deleteMapping(http::Request& req, http::Response& res, const orgCtx& ctx);
  void revokeMappingVisitors(http::Request& req, http::Response& res, const orgCtx& ctx);

  // ---- edges, sites and domains ----
  void listEdges(http::Request& req, http::Response& res);
  void createEdge(http::Request& req, http::Response& res, const principal& p);
  void updateEdge(http::Request& req, http::Response& res, const principal& p);
  void deleteEdge(http::Request& req, http::Response& res, const principal& p);
  void createSite(http::Request& req, http::Response& res, const orgCtx& ctx);
  void updateSite(http::Request& req, http::Response& res, const orgCtx& ctx);
  void deleteSite(http::Request& req, http::Response& res, const orgCtx& ctx);
  void siteContainers(http::Request& req, http::Response& res, const orgCtx& ctx);
  void siteDiscovered(http::Request& req, http::Response& res, const orgCtx& ctx);
  void addDomain(http::Request& req, http::Response& res, const orgCtx& ctx);
  void deleteDomain(http::Request& req, http::Response& res, const orgCtx& ctx);
  void checkDomain(http::Request& req, http::Response& res, const orgCtx& ctx);

  void withOrg(http::Request& req, http::Response& res, bool needAdmin, const OrgHandler& h);
  std::optional<orgCtx> orgContextLocked(const principal& p, std::string_view orgID);
  void serveRoot(http::Request& req, http::Response& res);

  std::string dir_;
  Options opts;                 // guarded by mu where SelfTunnel is concerned
  state st;                     // guarded by mu
  std::unique_ptr<DB> db_;
  http::WakeHub hub_;

  // In-memory tables of what agents and visitors report; not persisted. Guarded by mu.
  std::map<std::string, model::MappingStatus> status;
  std::map<std::string, std::string> mailStatus;
  std::map<std::string, model::MailCheck> mailChecks;
  std::map<std::string, std::vector<model::Container>> containers;
  std::map<std::string, std::vector<model::DiscoveredService>> discovered;
  struct Ticket {
    std::string UserID;
    Time Expires;
  };
  std::map<std::string, Ticket> tickets;
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> limits;
  std::map<std::string, Time> expose;
  // A bcrypt hash compared against when an account has no password, so that every failed
  // sign-in costs the same.
  std::string dummyHash;

  // Stop signal for the background loops, fired once by Close.
  std::mutex stopMu;
  std::condition_variable stopCv;
  bool stopped = false;  // guarded by stopMu
  std::once_flag once;
  std::vector<std::thread> loops;
};

}  // namespace lf
