// Start-up assembly: the one place that makes the server with every feature's in-memory object
// and wires in what the core leaves to the features (the mail sender, the resolver, the first
// administrator, the tunnel address plan, the session index).

#include <filesystem>

#include "base/bcrypt.hpp"
#include "base/crypto.hpp"
#include "server/accounts/accounts.hpp"
#include "server/accounts/memory_flows.hpp"
#include "server/agents/agent_runtime.hpp"
#include "server/agents/memory_presence.hpp"
#include "server/alerts/alert_book.hpp"
#include "server/core/server.hpp"
#include "server/mail/mail.hpp"
#include "server/monitor/monitor_state.hpp"
#include "server/network/domains.hpp"
#include "server/network/expose_clock.hpp"
#include "server/network/tunnelip.hpp"
#include "server/store/datadir.hpp"
#include "server/store/db.hpp"
#include "server/store/sealing.hpp"
#include "server/updates/update_state.hpp"

namespace lf {

namespace {

// Background tasks are short (one mail each); a few at a time and a bounded queue suffice.
constexpr http::WorkPool::Limits kBackground{.threads = 2, .queue = 256};
// Outbound look-ups: a resolver that hangs holds at most these threads, and callers beyond the
// queue fail at once instead of piling up.
constexpr http::WorkPool::Limits kLookupLimits{.threads = 8, .queue = 256};

}  // namespace

Server::Server(std::string dir, Options options, std::unique_ptr<Store> db)
    : opts(std::move(options)),
      agentRuntime(std::make_unique<AgentRuntime>()),
      presence(std::make_unique<MemoryPresence>()),
      flows(std::make_unique<MemoryFlows>()),
      exposures(std::make_unique<ExposeClock>()),
      alertBook(std::make_unique<AlertBook>()),
      alertRun(std::make_unique<AlertRun>()),
      monitorStatus(std::make_unique<MonitorStatus>()),
      monitorRun(std::make_unique<MonitorRun>()),
      versions(std::make_unique<VersionCache>()),
      selfUpd(std::make_unique<SelfUpdate>()),
      dir_(std::move(dir)),
      db_(std::move(db)),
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
  auto box = masterBox(dir, options.MasterKey);
  if (!box) {
    return fail(box.error());
  }
  auto db = DB::openDB((std::filesystem::path(dir) / "lanterfell.db").string(), std::move(*box),
                       options.StoreBusyTime);
  if (!db) {
    return fail(db.error());
  }
  (*db)->checkMarks(options.CheckSaveMarks);
  std::unique_ptr<Server> s(new Server(dir, std::move(options), std::move(*db)));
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
