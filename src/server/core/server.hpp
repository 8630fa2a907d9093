#pragma once
// The server core: one object owns the persisted configuration (`st`), the in-memory tables of
// what agents and visitors report, the store and the background loops. One mutex, `mu`, guards
// nearly all of it; every handler takes it for its whole read or change, including the
// write-through to the store. Functions whose name ends in `Locked` expect `mu` held. The
// handlers of each area are free functions declared beside that area's source file.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/deadline_table.hpp"
#include "base/error.hpp"
#include "base/http/message.hpp"
#include "base/http/wakehub.hpp"
#include "base/http/workpool.hpp"
#include "base/ipaddr.hpp"
#include "base/mutex.hpp"
#include "base/time.hpp"
#include "lib/model/model.hpp"
#include "server/accounts/oidc_tables.hpp"
#include "server/agents/agentindex.hpp"
#include "server/agents/ownerindex.hpp"
#include "server/core/bgtasks.hpp"
#include "server/state/alertstate.hpp"
#include "server/state/seen.hpp"
#include "server/state/state.hpp"
#include "server/state/touched.hpp"
#include "server/store/datadir.hpp"
#include "server/store/db.hpp"

namespace lf {

struct ConfigSnapshot;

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
  // How long one hour of an organization's reminder interval lasts; tests shorten it.
  std::chrono::milliseconds AlertRepeatUnit = std::chrono::hours(1);
  std::chrono::milliseconds OfflineAfter{0};
  std::string SelfDomain;
  std::string SelfTarget;
  std::string SelfTunnel;
  std::string Version;
  bool AutoUpdate = false;
  std::string UpdateServer;
  std::string UpdateRepo;
  // How long a write to the store waits for another process's lock on its files before it
  // fails; a save holds mu that long. Tests shorten it.
  std::chrono::milliseconds StoreBusyTime = sqlite::Pool::kDefaultBusyTime;
  // Makes every targeted save compare its marks with a full comparison and refuse the save,
  // naming the row, when they differ; the tests turn it on to catch a change left unmarked.
  bool CheckSaveMarks = false;
  // How long a configuration long-poll waits for a change; tests shorten it.
  std::chrono::milliseconds PollWait = std::chrono::seconds(25);
  // How many steps of the tunnel address plan allocation may use (all 65,534 of
  // 100.89.0.0/16); tests shrink it to run out of addresses.
  int64_t TunnelIPSteps = 65534;
  // How often expired temporary exposures are removed; tests shorten it.
  std::chrono::milliseconds ExposeSweepInterval = std::chrono::seconds(10);
  // Limits of one notification mail: reaching the mail server, and the whole attempt.
  std::chrono::milliseconds MailConnectTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds MailTimeout = std::chrono::seconds(30);
  // Certificates trusted for the mail server's TLS; empty: the system's store.
  std::string MailCAFile;
  // How often the monitoring server's monitors are brought in line with the mappings.
  std::chrono::milliseconds VintrelInterval = std::chrono::seconds(60);
  // The executable a server update replaces; empty: the running one. Tests point it into a
  // temporary directory.
  std::string UpdateExePath;
  // Restarts into the installed executable once the server is closed; empty: replace this
  // process with it. Tests record the call instead.
  std::function<Status(const std::string& path)> UpdateRestart;
  // Runs on each request an organization guard admitted, before its handler; tests change the
  // state there to meet the handler mid-request. Empty outside tests.
  std::function<void(const http::Request&)> AfterOrgGuard;
};

// A fresh record identifier: 6 random bytes as 12 lowercase hexadecimal characters.
std::string newID();

// Resolves a host name to every IPv4 and IPv6 address; tests put a stand-in in its place.
using Resolver = std::function<Result<std::vector<std::string>>(const std::string&)>;

// Sends one plain-text mail to one recipient; the error says why it did not go out.
using MailSender = std::function<Status(const std::string& to, const std::string& subject,
                                        const std::string& body)>;

class Server {
 public:
  // Builds and starts the server on the data directory.
  static Result<std::unique_ptr<Server>> New(const std::string& dir, Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops the background loops and closes the database; later calls do nothing.
  void Close();

  // ---- change announcement and persistence ----
  // Both keep a change only once it is on disk: on failure the error is returned and the
  // state is back as it was last written (every pointer into it is then invalid). bump also
  // raises the version and wakes every waiting long-poll.
  [[nodiscard]] Status bump() REQUIRES(mu);
  [[nodiscard]] Status save() REQUIRES(mu);
  // The save of the agent paths: writes only the records marked in `touched` (and whatever a
  // full save would write when one of them was removed or the version moved), with the same
  // failure rule as save. Every change made without a full save must be marked.
  [[nodiscard]] Status saveTouched() REQUIRES(mu);
  // bump with the save of saveTouched.
  [[nodiscard]] Status bumpTouched() REQUIRES(mu);
  // The long-poll wait. The response is parked; `then` runs later on the I/O thread, never
  // under mu: true at once when the version is already above `since`, true on the next
  // change, false after the poll time-out, and never for a client that went away.
  void wait(http::Response& res, int64_t since,
            std::function<void(http::Response&, bool changed)> then) REQUIRES(mu);
  // Answers after a pause without holding a thread; `reply` runs without mu.
  void delayReply(http::Response& res, std::chrono::milliseconds delay,
                  std::function<void(http::Response&)> reply);
  // Runs a short task that must not hold up a reply (a visitor's code mail) on a small pool of
  // its own, never on an I/O thread; when the pool is full the task is dropped and logged.
  void runInBackground(std::string_view what, http::WorkPool::Job job);
  // Writes every LastSeen marked in `seen`, a small batch at a time, taking mu only to take
  // each batch out. The seen writer loop calls it every second (then checkpoints the
  // database's log), and Close once more at the end.
  void writeSeen() EXCLUDES(mu);
  // Looks a host name up on the look-up executor, for the outbound guard; needs no lock.
  Result<std::vector<IPAddr>> lookUp(const std::string& host, std::chrono::milliseconds timeout);
  // Writes one audit entry; needs no lock.
  void audit(std::string_view orgID, std::string_view actor, std::string_view action,
             std::string_view detail);

  // The rate limiter: at most `limit` accepted attempts per `window` for the key. `owner` is
  // who asks (the client's network, clientNetwork): no owner can fill the limiter's table.
  bool allow(const std::string& key, size_t limit, std::chrono::milliseconds window,
             std::string_view owner) EXCLUDES(mu);
  // How many keys the limiter holds now.
  size_t limiterKeys() EXCLUDES(mu);

  DB& db() { return *db_; }
  http::WakeHub& hub() { return hub_; }
  const std::string& dir() const { return dir_; }
  const Options& options() const { return opts; }

  Mutex mu;
  state st GUARDED_BY(mu);
  // Read-only after New, which may fill SelfTunnel.
  Options opts;

  // In-memory tables of what agents and visitors report; not persisted.
  std::map<std::string, model::MappingStatus> status GUARDED_BY(mu);
  std::map<std::string, std::string> mailStatus GUARDED_BY(mu);
  std::map<std::string, model::MailCheck> mailChecks GUARDED_BY(mu);
  std::map<std::string, std::vector<model::Container>> containers GUARDED_BY(mu);
  std::map<std::string, std::vector<model::DiscoveredService>> discovered GUARDED_BY(mu);
  // Second-step tickets by ticket text, owned by their user; a ticket ends after five wrong
  // codes. A correct password earns one, so a full table pushes out the oldest.
  struct Ticket {
    std::string UserID;
    int64_t WrongCodes = 0;
  };
  DeadlineTable<Ticket, Time> tickets GUARDED_BY(mu){
      {.total = 10000, .perOwner = 8, .evictWhenFull = true}};
  // When each stored session ends, owned by its user, so that expired sessions are dropped a
  // few at a time and no user holds more than a bounded number. May name sessions already
  // ended another way; dropping those again changes nothing.
  DeadlineTable<bool, Time> sessionEnds GUARDED_BY(mu){
      {.total = 200000, .perOwner = 64, .evictWhenFull = true}};
  // The last time step whose code signed each user in, by user id: a code is good for one
  // sign-in only, so nobody who saw it can reuse it within its window. Not persisted.
  std::map<std::string, int64_t> totpLastStep GUARDED_BY(mu);
  std::map<std::string, Time> expose GUARDED_BY(mu);
  // E-mailed sign-in codes of visitors, by mapping id + "|" + address, owned by the network
  // that asked for them; memory only. Anybody may ask, so a full table refuses new codes.
  struct OTPEntry {
    std::string Hash;  // SHA-256 of the code, hexadecimal
    int64_t Tries = 0;
  };
  DeadlineTable<OTPEntry, Time> otps GUARDED_BY(mu){{.total = 10000, .perOwner = 32}};
  // A bcrypt hash compared against when a sign-in finds no password to check, so that every
  // failed sign-in costs the same. Set once by New.
  std::string dummyHash;
  // Resolves domain names for the DNS check.
  Resolver resolveHost GUARDED_BY(mu);
  // Agents by token, for the configuration polls and reports.
  AgentIndex agents GUARDED_BY(mu);
  // The mappings, local sites and mail relays of each agent, for its reports.
  OwnerIndex owned GUARDED_BY(mu);
  // The update progress an agent last reported, by agent id; not persisted.
  struct UpdRun {
    std::string ID;
    std::string Stage;
    int64_t Pct = 0;
    std::vector<std::string> Lines;
  };
  std::map<std::string, UpdRun> updRuns GUARDED_BY(mu);
  // The records changed since the last save that saveTouched writes; every save clears it.
  TouchedRows touched GUARDED_BY(mu);
  // The agents whose LastSeen the seen writer still has to write (seen.hpp).
  SeenMarks seen GUARDED_BY(mu);
  // What the agents' documents of the latest version answered are built from (configdocs.hpp).
  std::shared_ptr<const ConfigSnapshot> configSnapshot GUARDED_BY(mu);
  // Sends the server's own notification mail; New points it at smtpSend. Callers copy it under
  // mu and call it without the lock.
  MailSender Mailer GUARDED_BY(mu);
  // Single sign-on: discovered endpoints (or the last failure) by provider id, and sign-ins in
  // flight by state value, owned by the network that started them. Anybody may start one, so a
  // full table refuses new ones.
  std::map<std::string, OidcDoc> oidcDocs GUARDED_BY(mu);
  DeadlineTable<OAuthState, Time> oauthStates GUARDED_BY(mu){{.total = 10000, .perOwner = 16}};
  // The outcome of the last monitor synchronisation.
  VintrelStatus vintrelStatus GUARDED_BY(mu);
  // Held for the whole of one monitor synchronisation, so that runs never overlap; taken
  // before mu, never while holding it.
  Mutex vintrelMu;
  // The open alerts by problem key, mirrored in the alerts table.
  std::map<std::string, alertState> alerts GUARDED_BY(mu);
  // Held for the whole of one alert evaluation, taken before mu: each writes its rows after
  // releasing mu, so they must not overlap. Set when the last write failed.
  Mutex alertRunMu;
  bool alertRowsBehind GUARDED_BY(alertRunMu) = false;

  // Runs one alert delivery on the delivery pool, where deliveries for one client (an
  // organization) cannot hold up those of the others. Never call it holding mu.
  void startDelivery(const std::string& client, std::move_only_function<void()> job) EXCLUDES(mu);

  // The server's own update in progress, or the last one; apart from mu because the update
  // task notes its progress without it.
  struct SelfUpdate {
    Mutex mu;
    bool running GUARDED_BY(mu) = false;
    std::string stage GUARDED_BY(mu);
    int64_t pct GUARDED_BY(mu) = 0;
    std::vector<std::string> lines GUARDED_BY(mu);  // the last 200, each "HH:MM:SS text"
  };
  SelfUpdate selfUpd;
  // Newest tag of each program, refreshed at most every 10 minutes; verMu is held for the
  // whole refresh so the release server sees one at a time.
  Mutex verMu;
  std::map<std::string, std::string> verCache GUARDED_BY(verMu);
  std::optional<std::chrono::steady_clock::time_point> verFetched GUARDED_BY(verMu);
  // The update tasks (the periodic check, a server update started by an administrator); Close
  // stops them.
  BackgroundTasks& tasks() { return tasks_; }

 private:
  Server(std::string dir, Options options, std::unique_ptr<DB> db);

  // The steps of New, in their order; the empty ones are filled by the features they belong to.
  Status loadState();
  Status finishStart();
  Status migrateLegacy() REQUIRES(mu);
  void importLegacyLogs();
  void finishSelfUpdateLog() REQUIRES(mu);
  Status ensureSelfEdge() REQUIRES(mu);
  void loadAlerts();
  void startLoops();
  void startAutoUpdate();
  void housekeeping();
  // Sweeps expired temporary exposures at start and then every ExposeSweepInterval.
  void exposeLoop();
  void alertLoop();
  void vintrelLoop();
  void seenWriter();

  std::string dir_;
  // Held for the server's life, and released only after the database is closed.
  DirLock dirLock_;
  std::unique_ptr<DB> db_;
  http::WakeHub hub_;
  // The limiter's accepted attempts by key; a key ends when its last attempt leaves the window.
  // Under a flood of keys from many networks the key nearest its end makes room.
  DeadlineTable<std::vector<std::chrono::steady_clock::time_point>,
                std::chrono::steady_clock::time_point>
      limits GUARDED_BY(mu){{.total = 50000, .perOwner = 1024, .evictWhenFull = true}};

  // Stop signal for the background loops, fired once by Close.
  Mutex stopMu;
  CondVar stopCv;
  bool stopped GUARDED_BY(stopMu) = false;
  std::once_flag once;
  std::vector<std::thread> loops;
  std::unique_ptr<http::WorkPool> background_;
  // The system look-ups of outbound calls; stopped by Close after everything that calls out.
  std::unique_ptr<http::WorkPool> lookups_;
  // Alert deliveries in flight; made by startLoops, stopped by Close after the loops.
  std::unique_ptr<http::WorkPool> deliveries_;
  BackgroundTasks tasks_;
};

}  // namespace lf
