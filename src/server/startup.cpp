// Start-up assembly: the one place that makes the server with every feature's in-memory object
// and wires in what the core leaves to the features (the mail sender, the resolver, the first
// administrator, the tunnel address plan, the session index).

#include <filesystem>

#include "base/bcrypt.hpp"
#include "base/crypto.hpp"
#include "base/format.hpp"
#include "server/accounts/accounts.hpp"
#include "server/accounts/memory_flows.hpp"
#include "server/accounts/pg_flows.hpp"
#include "server/agents/agent_runtime.hpp"
#include "server/agents/memory_presence.hpp"
#include "server/agents/pg_presence.hpp"
#include "server/alerts/alert_book.hpp"
#include "server/core/pg_leader.hpp"
#include "server/core/server.hpp"
#include "server/mail/mail.hpp"
#include "server/monitor/monitor_state.hpp"
#include "server/network/domains.hpp"
#include "server/network/expose_clock.hpp"
#include "server/network/tunnelip.hpp"
#include "server/store/datadir.hpp"
#include "server/store/db.hpp"
#include "server/store/pg/pg_events.hpp"
#include "server/store/pg/pg_store.hpp"
#include "server/store/sealing.hpp"
#include "server/store/split_store.hpp"
#include "server/updates/update_state.hpp"

namespace lf {

namespace {

// Background tasks are short (one mail each); a few at a time and a bounded queue suffice.
constexpr http::WorkPool::Limits kBackground{.threads = 2, .queue = 256};
// Outbound look-ups: a resolver that hangs holds at most these threads, and callers beyond the
// queue fail at once instead of piling up.
constexpr http::WorkPool::Limits kLookupLimits{.threads = 8, .queue = 256};

// Where the configuration and the event tables live: SQLite files in the data directory, or
// the PostgreSQL database the replicas share.
Result<std::unique_ptr<Store>> openStore(const std::string& dir, const Options& options,
                                         secretbox::Box box) {
  std::string path = (std::filesystem::path(dir) / "lanterfell.db").string();
  if (options.DatabaseURL.empty()) {
    auto db = DB::openDB(path, std::move(box), options.StoreBusyTime);
    if (!db) {
      return fail(db.error());
    }
    (*db)->checkMarks(options.CheckSaveMarks);
    return std::unique_ptr<Store>(std::move(*db));
  }
  auto config = PgConfigStore::open(options.DatabaseURL, box);
  if (!config) {
    return fail(errorf("open the database of LANTERFELL_DATABASE_URL: %w", config.error()));
  }
  (*config)->checkMarks(options.CheckSaveMarks);
  auto events = openPgEvents(options.DatabaseURL);
  if (!events) {
    return fail(errorf("open the event tables of LANTERFELL_DATABASE_URL: %w", events.error()));
  }
  return std::unique_ptr<Store>(
      std::make_unique<SplitStore>(std::move(*config), std::move(*events)));
}

// Each part from its option when one is given, else from the database of LANTERFELL_DATABASE_URL
// when there is one; the event tables there come with the store (openStore).
Result<SharedParts> openSharedParts(const Options& options) {
  SharedParts parts;
  const std::string& url = options.DatabaseURL;
  if (options.OpenEvents) {
    auto opened = options.OpenEvents();
    if (!opened) {
      return fail(errorf("event tables: %w", opened.error()));
    }
    parts.events = std::move(*opened);
  }
  if (options.OpenFlows || !url.empty()) {
    auto opened = options.OpenFlows ? options.OpenFlows() : openPgFlows(url);
    if (!opened) {
      return fail(errorf("sign-in flow state: %w", opened.error()));
    }
    parts.flows = std::move(*opened);
  }
  if (!url.empty()) {
    auto opened = openPgPresence(url);
    if (!opened) {
      return fail(errorf("agent presence: %w", opened.error()));
    }
    parts.presence = std::move(*opened);
  }
  return parts;
}

}  // namespace

Server::Server(std::string dir, Options options, std::unique_ptr<Store> db, SharedParts shared)
    : opts(std::move(options)),
      agentRuntime(std::make_unique<AgentRuntime>()),
      presence(shared.presence ? std::move(shared.presence) : std::make_unique<MemoryPresence>()),
      flows(shared.flows ? std::move(shared.flows) : std::make_unique<MemoryFlows>()),
      exposures(std::make_unique<ExposeClock>()),
      alertBook(std::make_unique<AlertBook>()),
      alertRun(std::make_unique<AlertRun>()),
      monitorStatus(std::make_unique<MonitorStatus>()),
      monitorRun(std::make_unique<MonitorRun>()),
      versions(std::make_unique<VersionCache>()),
      selfUpd(std::make_unique<SelfUpdate>()),
      dir_(std::move(dir)),
      db_(std::move(db)),
      ownEvents_(std::move(shared.events)),
      events_(ownEvents_ ? ownEvents_.get() : db_.get()),
      background_(std::make_unique<http::WorkPool>(kBackground)),
      lookups_(std::make_unique<http::WorkPool>(kLookupLimits)) {
  MutexLock lock(mu);
  runtimeTables = {agentRuntime.get(), presence.get(), exposures.get()};
  resolveHost = opts.Resolve ? opts.Resolve : Resolver(&systemResolve);
  Mailer = opts.SendMail ? opts.SendMail
                         : MailSender([this](const std::string& to, const std::string& subject,
                                             const std::string& body) {
                             return smtpSend(*this, to, subject, body);
                           });
}

Server::~Server() { Close(); }

Result<std::unique_ptr<Server>> Server::New(const std::string& dir, Options options) {
  if (auto ok = makeDataDir(dir); !ok) {
    return fail(ok.error());
  }
  // Before anything reads or writes the directory: a second process stops here.
  auto dirLock = DirLock::take(dir);
  if (!dirLock) {
    return fail(dirLock.error());
  }
  if (!options.DatabaseURL.empty() && options.MasterKey.empty()) {
    return fail(
        "LANTERFELL_MASTER_KEY is required with LANTERFELL_DATABASE_URL: every replica must seal "
        "secrets with the same key (lanterfell -genkey makes one)");
  }
  auto box = masterBox(dir, options.MasterKey);
  if (!box) {
    return fail(box.error());
  }
  auto db = openStore(dir, options, std::move(*box));
  if (!db) {
    return fail(db.error());
  }
  auto shared = openSharedParts(options);
  if (!shared) {
    return fail(shared.error());
  }
  if (!options.DatabaseURL.empty() && options.Leader == nullptr) {
    options.Leader = std::make_shared<PgLeader>(options.DatabaseURL);
  }
  std::unique_ptr<Server> s(
      new Server(dir, std::move(options), std::move(*db), std::move(*shared)));
  s->dirLock_ = std::move(*dirLock);
  auto dummy = bcryptHash(randHex(16));
  if (!dummy) {
    return fail(dummy.error());
  }
  s->dummyHash = std::move(*dummy);
  // From here a failure closes the database through the server's destructor.
  if (auto ok = s->loadState(); !ok) {
    return fail(ok.error());
  }
  {
    MutexLock lock(s->mu);
    backfillTunnelIPsLocked(*s);
    indexSessionsLocked(*s);
    s->afterCatchUp = [srv = s.get()] {
      srv->mu.assertHeld();
      indexSessionsLocked(*srv);
    };
  }
  if (auto ok = createFirstAdminFromOptions(*s); !ok) {
    return fail(ok.error());
  }
  if (auto ok = s->finishStart(); !ok) {
    return fail(ok.error());
  }
  s->loadAlerts();
  s->startLoops();
  s->startAutoUpdate();
  return s;
}

}  // namespace lf
