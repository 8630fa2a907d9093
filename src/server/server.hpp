#pragma once
// The server core: one object owns the persisted configuration (`st`), the in-memory tables of
// what agents and visitors report, the store and the background loops. One mutex, `mu`, guards
// nearly all of it; every handler takes it for its whole read or change, including the
// write-through to the store. Functions whose name ends in `Locked` expect `mu` held. The
// handlers of each area are free functions declared beside that area's source file.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/http/message.hpp"
#include "base/http/wakehub.hpp"
#include "base/mutex.hpp"
#include "base/time.hpp"
#include "lib/model/model.hpp"
#include "server/agentindex.hpp"
#include "server/datadir.hpp"
#include "server/db.hpp"
#include "server/ownerindex.hpp"
#include "server/seen.hpp"
#include "server/state.hpp"
#include "server/touched.hpp"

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
  // Limits of one notification mail: reaching the mail server, and the whole attempt.
  std::chrono::milliseconds MailConnectTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds MailTimeout = std::chrono::seconds(30);
  // Certificates trusted for the mail server's TLS; empty: the system's store.
  std::string MailCAFile;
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
  // The long-poll wait. The response is parked; `then` runs later on the I/O thread, never
  // under mu: true at once when the version is already above `since`, true on the next
  // change, false after the poll time-out, and never for a client that went away.
  void wait(http::Response& res, int64_t since,
            std::function<void(http::Response&, bool changed)> then) REQUIRES(mu);
  // Answers after a pause without holding a thread; `reply` runs without mu.
  void delayReply(http::Response& res, std::chrono::milliseconds delay,
                  std::function<void(http::Response&)> reply);
  // Writes every LastSeen marked in `seen`, a small batch at a time, taking mu only to take
  // each batch out. The seen writer loop calls it every second (then checkpoints the
  // database's log), and Close once more at the end.
  void writeSeen() EXCLUDES(mu);
  // Writes one audit entry; needs no lock.
  void audit(std::string_view orgID, std::string_view actor, std::string_view action,
             std::string_view detail);

  // The rate limiter: at most `limit` accepted attempts per `window` for the key.
  bool allow(const std::string& key, size_t limit, std::chrono::milliseconds window) EXCLUDES(mu);
  // Drops limiter keys whose last attempt is older than every window in use.
  void pruneLimitsLocked(std::chrono::milliseconds olderThan) REQUIRES(mu);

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
  struct Ticket {
    std::string UserID;
    Time Expires;
  };
  std::map<std::string, Ticket> tickets GUARDED_BY(mu);
  std::map<std::string, Time> expose GUARDED_BY(mu);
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
  // The outcome of the last monitor synchronisation.
  VintrelStatus vintrelStatus GUARDED_BY(mu);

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
  void housekeeping();
  void seenWriter();

  std::string dir_;
  // Held for the server's life, and released only after the database is closed.
  DirLock dirLock_;
  std::unique_ptr<DB> db_;
  http::WakeHub hub_;
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> limits GUARDED_BY(mu);

  // Stop signal for the background loops, fired once by Close.
  Mutex stopMu;
  CondVar stopCv;
  bool stopped GUARDED_BY(stopMu) = false;
  std::once_flag once;
  std::vector<std::thread> loops;
};

}  // namespace lf
