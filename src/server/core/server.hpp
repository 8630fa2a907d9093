#pragma once
// The server core: one object owns the persisted configuration (`st`), the features' in-memory
// objects (held through forward declarations, made by New in startup.cpp), the store and the
// background loops. One mutex, `mu`, guards nearly all of it; every handler takes it for its
// whole read or change, including the write-through to the store. Functions whose name ends in
// `Locked` expect `mu` held. The handlers of each area are free functions declared beside that
// area's source file.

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

#include "base/error.hpp"
#include "base/http/message.hpp"
#include "base/http/wakehub.hpp"
#include "base/http/workpool.hpp"
#include "base/ipaddr.hpp"
#include "base/mutex.hpp"
#include "base/time.hpp"
#include "lib/model/model.hpp"
#include "server/core/bgtasks.hpp"
#include "server/state/seen.hpp"
#include "server/state/state.hpp"
#include "server/state/touched.hpp"
#include "server/store/datadir.hpp"
#include "server/store/store.hpp"

namespace lf {

// The features' in-memory objects, complete only where they are used.
struct AgentRuntime;
class FlowState;
struct ExposeClock;
struct AlertBook;
struct AlertRun;
struct MonitorStatus;
struct MonitorRun;
struct VersionCache;
struct SelfUpdate;
class RuntimeTable;
class AgentPresence;
class Leadership;

// Resolves a host name to every IPv4 and IPv6 address; tests put a stand-in in its place.
using Resolver = std::function<Result<std::vector<std::string>>(const std::string&)>;

// Sends one plain-text mail to one recipient; the error says why it did not go out.
using MailSender = std::function<Status(const std::string& to, const std::string& subject,
                                        const std::string& body)>;

// Start-up options, filled by the entry point; read-only afterwards except SelfTunnel.
struct Options {
  std::string AdminEmail;
  std::string AdminPassword;
  std::string DashboardURL;
  std::string MasterKey;
  // The PostgreSQL database the replicas share ("postgres://…"); empty: SQLite files in the
  // data directory.
  std::string DatabaseURL;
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
  std::chrono::milliseconds StoreBusyTime = kDefaultStoreBusyTime;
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
  // How long one second of a temporary exposure's time to live lasts; tests shorten it.
  std::chrono::milliseconds ExposeSecond = std::chrono::seconds(1);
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
  // Resolves names for the DNS check; empty: the system's resolver. Tests answer from a table.
  Resolver Resolve;
  // Sends the server's own mail; empty: the mail server of the settings. Tests record it.
  MailSender SendMail;
  // Open the event tables and the sign-in flow state somewhere shared by several replicas (a
  // database); empty: the events file beside the configuration, and this process's memory.
  std::function<Result<std::unique_ptr<EventStore>>()> OpenEvents;
  std::function<Result<std::unique_ptr<FlowState>>()> OpenFlows;
  // Decides whether this process runs the background work that runs once across replicas
  // (core/leadership.hpp); empty: it always does, as the one process on SQLite.
  std::shared_ptr<const Leadership> Leader;
};

// A fresh record identifier: 6 random bytes as 12 lowercase hexadecimal characters.
std::string newID();

// What a server keeps on the database the replicas share instead of in its own memory and data
// directory; each one left empty is its own.
struct SharedParts {
  std::unique_ptr<EventStore> events;
  std::unique_ptr<FlowState> flows;
  std::unique_ptr<AgentPresence> presence;
};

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
  // Inside the store's write turn (write_lock.hpp): puts what other replicas committed into the
  // state, rebuilds what the features derive from it, and wakes the long-polls when the
  // version moved.
  void catchUpLocked() REQUIRES(mu);
  // Writes every LastSeen marked in `seen`, a small batch at a time, taking mu only to take
  // each batch out. The seen writer loop calls it every second (then checkpoints the
  // database's log), and Close once more at the end. On a shared store it only drops them.
  void writeSeen() EXCLUDES(mu);
  // Looks a host name up on the look-up executor, for the outbound guard; needs no lock.
  Result<std::vector<IPAddr>> lookUp(const std::string& host, std::chrono::milliseconds timeout);
  // Writes one audit entry; needs no lock.
  void audit(std::string_view orgID, std::string_view actor, std::string_view action,
             std::string_view detail);

  ConfigStore& config() { return *db_; }
  EventStore& events() { return *events_; }
  http::WakeHub& hub() { return hub_; }
  const std::string& dir() const { return dir_; }
  const Options& options() const { return opts; }

  Mutex mu;
  state st GUARDED_BY(mu);
  // Read-only after New, which may fill SelfTunnel.
  Options opts;

  // A bcrypt hash compared against when a sign-in finds no password to check, so that every
  // failed sign-in costs the same. Set once by New.
  std::string dummyHash;
  // Resolves domain names for the DNS check; set at start from the options.
  Resolver resolveHost GUARDED_BY(mu);
  // The records changed since the last save that saveTouched writes; every save clears it.
  TouchedRows touched GUARDED_BY(mu);
  // The agents whose LastSeen the seen writer still has to write (seen.hpp).
  SeenMarks seen GUARDED_BY(mu);
  // Sends the server's own notification mail; set at start from the options, else the mail
  // feature's sender. Callers copy it under mu and call it without the lock.
  MailSender Mailer GUARDED_BY(mu);

  // Rebuilds what the features derive from the state after records came from another
  // replica; set by New.
  std::function<void()> afterCatchUp GUARDED_BY(mu);

  // What the features keep in memory, each in an object declared in its own folder and made by
  // New; none is persisted.
  const std::unique_ptr<AgentRuntime> agentRuntime PT_GUARDED_BY(mu);  // agents/agent_runtime
  // What the agents last reported (core/agent_presence.hpp).
  const std::unique_ptr<AgentPresence> presence PT_GUARDED_BY(mu);
  // Thread-safe, and on a database every call is a round trip: called without mu where the
  // handler allows.
  const std::unique_ptr<FlowState> flows;                          // accounts/flow_state
  const std::unique_ptr<ExposeClock> exposures PT_GUARDED_BY(mu);  // network/expose_clock
  const std::unique_ptr<AlertBook> alertBook PT_GUARDED_BY(mu);    // alerts/alert_book
  const std::unique_ptr<AlertRun> alertRun;
  const std::unique_ptr<MonitorStatus> monitorStatus PT_GUARDED_BY(mu);  // monitor/monitor_state
  const std::unique_ptr<MonitorRun> monitorRun;
  const std::unique_ptr<VersionCache> versions;  // updates/update_state
  const std::unique_ptr<SelfUpdate> selfUpd;
  // The feature tables the cascade tells which records went.
  std::vector<RuntimeTable*> runtimeTables GUARDED_BY(mu);

  // Runs one alert delivery on the delivery pool, where deliveries for one client (an
  // organization) cannot hold up those of the others. Never call it holding mu.
  void startDelivery(const std::string& client, std::move_only_function<void()> job) EXCLUDES(mu);

  // Whether this process runs the work that runs once across replicas now; needs no lock.
  bool leads() const;

  // The update tasks (the periodic check, a server update started by an administrator); Close
  // stops them.
  BackgroundTasks& tasks() { return tasks_; }

 private:
  // Made and destroyed in startup.cpp, where the features' objects are complete types.
  // Without `events`, the event tables are the store's own.
  Server(std::string dir, Options options, std::unique_ptr<Store> db, SharedParts shared);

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
  // Brings in the other replicas' changes as they come (follow.cpp).
  void followOthers();

  std::string dir_;
  // Held for the server's life, and released only after the database is closed.
  DirLock dirLock_;
  std::unique_ptr<Store> db_;
  std::unique_ptr<EventStore> ownEvents_;
  EventStore* events_;  // ownEvents_ or db_
  http::WakeHub hub_;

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
