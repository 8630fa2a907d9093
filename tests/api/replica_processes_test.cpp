// Replicas as separate processes of the real executable on one PostgreSQL database: when the one
// holding the background lock is killed outright, another runs the alert loop within seconds,
// every survivor shows the alert it raised, and every change acknowledged before the kill is
// there.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/fixtures.hpp"
#include "api/pg_cluster.hpp"
#include "base/format.hpp"
#include "base/pg/pg.hpp"
#include "server/core/pg_leader.hpp"

namespace lf::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kEdgeToken = "process-edge-token-0123456789abcdef";

// One replica: the executable on a loopback port with a data directory of its own, its output
// in a log file there; killed at the end if still running.
class Replica {
 public:
  Replica(const std::string& name, const std::string& databaseURL)
      : name_(name), listen_(format("127.0.0.1:%d", freePort())) {
    std::vector<std::string> args{LF_BINARY, "-listen", listen_, "-data", dir_.file("data")};
    std::vector<std::string> env{
        "PATH=/usr/bin:/bin",
        "HOME=" + dir_.path(),
        "ASAN_OPTIONS=detect_leaks=0",
        "LANTERFELL_MASTER_KEY=" + TestServer::testOptions().MasterKey,
        "LANTERFELL_DATABASE_URL=" + databaseURL + "?application_name=" + name,
        "LANTERFELL_ALERT_SECONDS=1"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, dir_.file("log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.path().c_str());
    auto argv = pointers(args);
    auto envp = pointers(env);
    EXPECT_EQ(posix_spawn(&pid_, LF_BINARY, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Replica() { kill(SIGKILL); }
  Replica(const Replica&) = delete;
  Replica& operator=(const Replica&) = delete;

  const std::string& name() const { return name_; }
  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             const Headers& headers = {}) const {
    return request(method, "http://" + listen_ + path, body, headers);
  }
  // Whether it answers within a minute (a sanitized build starts slowly).
  bool serving() const {
    return waitUntil([&] { return call("GET", "/api/public").status == 200; }, 60s);
  }
  void kill(int signal) {
    if (pid_ > 0) {
      ::kill(pid_, signal);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  static std::vector<char*> pointers(std::vector<std::string>& v) {
    std::vector<char*> p;
    for (std::string& s : v) {
      p.push_back(s.data());
    }
    p.push_back(nullptr);
    return p;
  }

  TempDir dir_;
  std::string name_;
  std::string listen_;
  pid_t pid_ = -1;
};

// The application name of the session holding an advisory lock in the database; "" when none.
std::string lockHolder(pg::Conn& conn) {
  auto rows = conn.exec(
      "SELECT a.application_name FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
      "WHERE l.locktype = 'advisory' AND l.granted AND l.objsubid = 1 "
      "AND (l.classid::bigint << 32 | l.objid::bigint) = $1 AND l.database = "
      "(SELECT oid FROM pg_database WHERE datname = current_database())",
      {PgLeader::kLockKey});
  return rows && rows->size() == 1 ? rows->text(0, 0) : "";
}

TEST(ReplicaProcesses, WhenTheLeaderIsKilledAnotherRunsTheAlertsAndNoAcknowledgedChangeIsLost) {
  auto url = PgCluster::newDatabase();
  ASSERT_TRUE(url) << url.error().message();
  std::string org;
  {
    // The first administrator, an edge with a mapping, made through a server on the database.
    Options o = TestServer::testOptions();
    o.DatabaseURL = *url;
    TestServer seed(o);
    adminCookie(seed);
    org = stateOf(seed).Orgs.at(0).ID;
    addEdgeSiteAndDomain(seed, org);
    changeState(seed, [&](state& st) {
      st.Edges.at(0).Token = std::string(kEdgeToken);
      model::Mapping m;
      m.ID = "m1";
      m.OrgID = org;
      m.Name = "db";
      m.Proto = "tcp";
      m.EdgeID = "e1";
      m.Port = 9400;
      m.Enabled = true;
      m.Targets = {model::Target{.SiteID = "s1", .Host = "127.0.0.1", .Port = 5432}};
      st.Mappings.push_back(m);
    });
  }
  std::vector<std::unique_ptr<Replica>> replicas;
  for (int i = 0; i < 3; ++i) {
    replicas.push_back(std::make_unique<Replica>(format("proc%d", i), *url));
  }
  for (auto& replica : replicas) {
    ASSERT_TRUE(replica->serving()) << replica->name() << " did not start";
  }
  auto conn = pg::Conn::open(*url);
  ASSERT_TRUE(conn) << conn.error().message();
  std::string leaderName;
  ASSERT_TRUE(waitUntil([&] { return !(leaderName = lockHolder(*conn)).empty(); }, 10s));
  auto leaderAt = std::find_if(replicas.begin(), replicas.end(),
                               [&](const auto& p) { return p->name() == leaderName; });
  ASSERT_NE(leaderAt, replicas.end()) << leaderName;
  std::unique_ptr<Replica> leader = std::move(*leaderAt);
  replicas.erase(leaderAt);

  Reply login = leader->call("POST", "/api/login",
                             loginBody(std::string(kAdminEmail), std::string(kAdminPassword)));
  ASSERT_EQ(login.status, 200) << login.body;
  std::string cookie = login.header("Set-Cookie");
  const Headers admin = cookieOf(cookie.substr(0, cookie.find(';')));
  const std::string orgPath = "/api/orgs/" + org;

  // Changes go to the leader until it is killed; every one it acknowledged is kept.
  std::vector<std::string> acknowledged;  // the writer's until it is joined
  std::atomic<size_t> made{0};
  std::atomic<bool> gone{false};
  std::thread writer([&] {
    for (int i = 0; !gone; ++i) {
      std::string name = format("site-%d", i);
      if (leader->call("POST", orgPath + "/sites", nameBody(name), admin).status == 200) {
        acknowledged.push_back(name);
        ++made;
      }
    }
  });
  bool wrote = waitUntil([&] { return made > 5; }, 20s);
  leader->kill(SIGKILL);
  gone = true;
  writer.join();
  ASSERT_TRUE(wrote);

  // The edge reports a problem to a survivor: the alert loop of whichever replica leads now
  // raises it.
  std::string report = boost::json::serialize(
      boost::json::object{{"status", {{"m1", {{"error", "address already in use"}}}}}});
  Reply reported =
      replicas[0]->call("POST", "/edge/report", report, bearerOf(std::string(kEdgeToken)));
  ASSERT_EQ(reported.status, 200) << reported.body;
  for (auto& survivor : replicas) {
    auto raised = [&] {
      json::Value alerts = survivor->call("GET", orgPath + "/alerts", "", admin).json();
      if (!alerts.is_object()) {
        return false;
      }
      const auto& active = alerts.at("active").as_array();
      return std::any_of(active.begin(), active.end(), [](const json::Value& a) {
        return a.at("key").as_string() == "port:m1" &&
               a.at("message").as_string() == "db can't listen: address already in use";
      });
    };
    EXPECT_TRUE(waitUntil(raised, 15s)) << survivor->name();
  }
  std::string newLeader = lockHolder(*conn);
  EXPECT_TRUE(newLeader == replicas[0]->name() || newLeader == replicas[1]->name()) << newLeader;

  for (auto& survivor : replicas) {
    auto missing = [&] {
      json::Value doc = survivor->call("GET", orgPath + "/state", "", admin).json();
      std::set<std::string> left(acknowledged.begin(), acknowledged.end());
      for (const auto& s : doc.at("sites").as_array()) {
        left.erase(std::string(s.at("name").as_string()));
      }
      return left;
    };
    EXPECT_TRUE(waitUntil([&] { return missing().empty(); }, 10s))
        << missing().size() << " acknowledged sites missing on " << survivor->name();
  }
}

}  // namespace
}  // namespace lf::test
