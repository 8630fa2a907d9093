// The server's own update over the API: checking for a newer release, an update started by an
// administrator that installs into a temporary directory and restarts through a recording
// hook, its progress in the status and the update log (also after a restart), and the cached
// newest versions of the three programs. The release server is the loopback stand-in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include "api/fixtures.hpp"
#include "api/releases.hpp"
#include "base/crypto.hpp"

namespace lf::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// options() does not set a repository itself, and the lookup error expected further down contains
// this path, so the server must end up asking for it.
const std::string kRepo = "Tarquel/lanterfell";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The lines of a reply or a log file without their "HH:MM:SS " stamps and without the download
// counts (how many depends on the archive's size); a line without a stamp is kept whole, so the
// comparison shows it.
std::vector<std::string> unstamped(const std::vector<std::string>& lines) {
  // Checks the shape only, so 29:00:00 would pass. A stamp with its space is nine characters,
  // which is why substr(9) below removes exactly that.
  static const std::regex stamp("^[0-2][0-9]:[0-5][0-9]:[0-5][0-9] ");
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (!std::regex_search(line, stamp)) {
      out.push_back("unstamped: " + line);
    } else if (!line.substr(9).starts_with("Downloaded ")) {
      out.push_back(line.substr(9));
    }
  }
  return out;
}

// The stamps are kept, so callers pass the result through unstamped() unless they compare them
// too.
std::vector<std::string> linesOf(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& line : v.at("lines").as_array()) {
    out.emplace_back(line.as_string());
  }
  return out;
}

// A missing update.log gives an empty list, the same as an empty file.
std::vector<std::string> logFileLines(const TestServer& ts) {
  std::vector<std::string> out;
  std::ifstream in(fs::path(ts.dir()) / "update.log");
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

// A recording restart: notes each call and holds it until released, so the update stays
// running meanwhile.
struct RestartProbe {
  // Guards calls, which the restart hook appends to on the update's thread while the test polls
  // seen().
  std::mutex mu;
  std::vector<std::string> calls;
  std::promise<void> release;
  // Shared so that more than one hook call can wait on it, and calls made after the release pass
  // straight through. It is initialised from release, so it must be declared after it.
  std::shared_future<void> released = release.get_future().share();

  // Returns a copy made under the lock, so the caller can look at it while the hook adds more.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return calls;
  }
};

struct Installation {
  TempDir dir;
  std::string exe = dir.file("lanterfell");
  // Shared with the hook, which keeps the probe alive for as long as a server holds the options.
  std::shared_ptr<RestartProbe> probe = std::make_shared<RestartProbe>();
  Installation() {
    std::ofstream(exe, std::ios::binary) << "old executable";
    ::chmod(exe.c_str(), 0755);
  }
  // An empty releaseServer stands for a server with none configured.
  Options options(const std::string& releaseServer, bool autoUpdate = true) {
    Options o = TestServer::testOptions();
    o.Version = "v1.2.9";
    o.AutoUpdate = autoUpdate;
    o.UpdateServer = releaseServer;
    o.UpdateExePath = exe;
    // Captures the shared pointer and not this, so the hook does not depend on the Installation.
    o.UpdateRestart = [probe = probe](const std::string& path) -> Status {
      {
        std::lock_guard lock(probe->mu);
        probe->calls.push_back(path);
      }
      // Waits outside the block that holds the lock. Waiting inside it would block seen(), and the
      // test could never notice the call it has to release.
      probe->released.wait();
      return {};
    };
    return o;
  }
};

std::unique_ptr<standins::ReleaseServer> releaseServer() {
  auto rs = standins::ReleaseServer::open();
  EXPECT_TRUE(rs.has_value());
  return std::move(*rs);
}

// Before the first update running is false as well, so call this only after an apply was accepted.
// An error reply does not count as ended, and the result is false if 30 seconds pass.
bool updateEnded(TestServer& ts, const Headers& admin) {
  return waitUntil(
      [&] {
        Reply r = ts.call("GET", "/api/admin/update/status", "", admin);
        return r.status == 200 && !r.json().at("running").as_bool();
      },
      std::chrono::seconds(30));
}

TEST(ServerUpdate, RoutesRefuseWithoutAutoUpdateOrAReleaseServer) {
  auto rs = releaseServer();
  Installation inst;
  struct Case {
    std::string name;
    Options options;
    std::string method, path;
    long status;
    std::string message;
  };
  const std::string noServer = "No release server is configured: set LANTERFELL_UPDATE_SERVER";
  // Each case lacks exactly one setting: the first has a release server but no auto-update, the
  // others have auto-update but no release server.
  const std::vector<Case> cases = {
      {"apply without auto-update", inst.options(rs->base(), false), "POST",
       "/api/admin/update/apply", 400,
       "Auto-update is off: set LANTERFELL_AUTO_UPDATE=1 and restart Lanterfell, or update it by "
       "hand"},
      {"apply without a release server", inst.options("", true), "POST", "/api/admin/update/apply",
       400, noServer},
      {"check without a release server", inst.options("", true), "GET", "/api/admin/update", 400,
       noServer},
      {"versions without a release server", inst.options("", true), "GET", "/api/versions", 400,
       noServer},
  };
  for (const Case& c : cases) {
    TestServer ts(c.options);
    Headers admin = cookieOf(adminCookie(ts));
    Reply r = ts.call(c.method, c.path, "", admin);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, errorBody(c.message)) << c.name;
    Reply status = ts.call("GET", "/api/admin/update/status", "", admin);
    // The whole body is compared, to show that a refused request leaves the update state at its
    // starting values.
    EXPECT_EQ(status.body,
              "{\"running\":false,\"stage\":\"\",\"pct\":0,\"lines\":[],\"version\":\"v1.2.9\"}\n")
        << c.name;
    // A refused request writes no audit row.
    EXPECT_TRUE(auditRows(ts, "server.update").empty()) << c.name;
  }
  // The refusal comes before the release server is asked anything, even in the case that has one.
  EXPECT_EQ(rs->listings(), 0);
  EXPECT_EQ(readFile(inst.exe), "old executable");
}

TEST(ServerUpdate, CheckAnswersTheNewestReleaseOrWhyItCouldNot) {
  auto rs = releaseServer();
  Installation inst;
  // Auto-update is off here: looking for a newer release works without it, only applying one does
  // not.
  TestServer ts(inst.options(rs->base(), false));
  Headers admin = cookieOf(adminCookie(ts));
  struct Case {
    std::string name;
    std::function<void()> publish;
    std::string latest;
    bool newer;
    std::string error;  // a prefix of it; empty: none
  };
  // The cases run in order against one server, and each answer must reflect the latest publish:
  // after v1.2.9 the draft gives no version at all, not the earlier one. The huge listing is valid
  // JSON of 2097156 bytes, so it is its size above 1048576 that gets it refused.
  const std::vector<Case> cases = {
      {"newer", [&] { rs->publish(kRepo, "v1.3.0"); }, "v1.3.0", true, ""},
      {"same", [&] { rs->publish(kRepo, "v1.2.9"); }, "v1.2.9", false, ""},
      {"draft", [&] { rs->publish(kRepo, "v9.0.0", false, true); }, "", false, ""},
      {"garbage", [&] { rs->publishRaw(kRepo, "<html>no json</html>"); }, "", false,
       "reading the latest release: "},
      {"huge listing", [&] { rs->publishRaw(kRepo, "[\"" + std::string(2 << 20, 'x') + "\"]"); },
       "", false,
       "checking for a new release: " + rs->base() + "/api/v1/repos/" + kRepo +
           "/releases/latest is larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    c.publish();
    Reply r = ts.call("GET", "/api/admin/update", "", admin);
    // A failed lookup is still answered with 200, and the reason goes into the "error" field.
    ASSERT_EQ(r.status, 200) << c.name;
    json::Value v = r.json();
    EXPECT_EQ(v.at("current").as_string(), "v1.2.9") << c.name;
    EXPECT_FALSE(v.at("autoUpdate").as_bool()) << c.name;
    // A time that was never filled in would show the year 0001, so this checks that the moment of
    // the lookup is reported, also when it failed.
    EXPECT_FALSE(std::string(v.at("checked").as_string()).starts_with("0001")) << c.name;
    EXPECT_EQ(v.at("latest").as_string(), c.latest) << c.name;
    EXPECT_EQ(v.at("newer").as_bool(), c.newer) << c.name;
    if (c.error.empty()) {
      // Without an error the field is absent, not empty.
      EXPECT_FALSE(v.as_object().contains("error")) << c.name;
    } else {
      EXPECT_THAT(std::string(v.at("error").as_string()), StartsWith(c.error)) << c.name;
    }
  }
}

TEST(ServerUpdate, AnUpdateInstallsRestartsThroughTheHookAndIsShownAfterTheRestart) {
  auto rs = releaseServer();
  publishGood(*rs, kRepo, "v1.3.0");
  Installation inst;
  TestServer ts(inst.options(rs->base()));
  Headers admin = cookieOf(adminCookie(ts));

  Reply first = ts.call("POST", "/api/admin/update/apply", "", admin);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "{\"started\":true}\n");
  // The first one is held in its restart, so it still runs.
  Reply second = ts.call("POST", "/api/admin/update/apply", "", admin);
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, errorBody("An update is already running"));

  // Once the hook is called the file is already in place, so the executable can be checked while
  // the update is still held.
  ASSERT_TRUE(waitUntil([&] { return !inst.probe->seen().empty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(readFile(inst.exe), fakeApp("v1.3.0"));
  Reply during = ts.call("GET", "/api/admin/update/status", "", admin);
  // Still running, because the update does not end until the restart hook returns.
  EXPECT_TRUE(during.json().at("running").as_bool());
  // Without this the hook would wait forever and updateEnded would run into its time limit.
  inst.probe->release.set_value();
  ASSERT_TRUE(updateEnded(ts, admin));
  // One call only: the apply that got 409 did not start a second run behind the first.
  EXPECT_THAT(inst.probe->seen(), ElementsAre(inst.exe));

  const std::string archive = archiveName("lanterfell", "v1.3.0");
  // The updater's own lines, with the request and its administrator before them and the closing of
  // the database after them. The download counts are missing because unstamped() drops them.
  const std::vector<std::string> want = {
      "Update requested by admin@example.com",
      "Checking " + rs->base() + " for the newest release of lanterfell",
      "v1.3.0 is available (running v1.2.9)",
      "Downloading " + archive,
      "Verifying the checksum",
      "The checksum matches",
      "Unpacking the new binary",
      "Checking that the new binary starts",
      "Replacing " + inst.exe,
      "Installed v1.3.0; restarting into it",
      "Closing the database and restarting",
  };
  json::Value status = ts.call("GET", "/api/admin/update/status", "", admin).json();
  EXPECT_EQ(status.at("stage").as_string(), "restarting");
  EXPECT_EQ(status.at("pct").as_int64(), 100);
  // The recording hook replaces no process, so the same server answers and still reports its old
  // version.
  EXPECT_EQ(status.at("version").as_string(), "v1.2.9");
  EXPECT_EQ(unstamped(linesOf(status)), want);
  // The file must hold the same lines as the status, since after a restart it is what the status
  // is rebuilt from.
  EXPECT_EQ(unstamped(logFileLines(ts)), want);
  struct stat info {};
  ASSERT_EQ(::stat((fs::path(ts.dir()) / "update.log").c_str(), &info), 0);
  // Readable and writable by the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Two applies were sent but there is one row, for the one that was accepted.
  EXPECT_EQ(auditRows(ts, "server.update"),
            (std::vector<AuditRow>{{"", std::string(kAdminEmail), "server.update", ""}}));

  // The start after the restart finishes the log, and the status shows it from the file.
  ts.restart();
  std::vector<std::string> after = want;
  // The version comes from the server's options, which the restart does not change, so the line
  // says v1.2.9 although v1.3.0 was installed.
  after.push_back("Lanterfell restarted: now running v1.2.9");
  EXPECT_EQ(unstamped(logFileLines(ts)), after);
  json::Value shown = ts.call("GET", "/api/admin/update/status", "", admin).json();
  EXPECT_FALSE(shown.at("running").as_bool());
  // The stage moves from "restarting" to "done" only now that a new start has found the log.
  EXPECT_EQ(shown.at("stage").as_string(), "done");
  EXPECT_EQ(shown.at("pct").as_int64(), 100);
  EXPECT_EQ(unstamped(linesOf(shown)), after);
}

TEST(ServerUpdate, AFailedUpdateKeepsTheExecutableAndEndsFailed) {
  auto rs = releaseServer();
  const std::string archive = archiveName("lanterfell", "v1.3.0");
  std::string good =
      standins::packArchive({{"lanterfell_v1.3.0/lanterfell", fakeApp("v1.3.0")}}, "tar.gz");
  // The archive arrives cut short, so it no longer matches its listed checksum.
  rs->addAsset(kRepo, archive, good.substr(0, good.size() / 2));
  // Written by hand, because the listed sum has to be that of the full archive and not of the half
  // that is served.
  rs->addAsset(kRepo, "SHA256SUMS", sha256Hex(good) + "  " + archive + "\n");
  rs->publish(kRepo, "v1.3.0");
  Installation inst;
  TestServer ts(inst.options(rs->base()));
  Headers admin = cookieOf(adminCookie(ts));

  ASSERT_EQ(ts.call("POST", "/api/admin/update/apply", "", admin).status, 200);
  ASSERT_TRUE(updateEnded(ts, admin));
  json::Value status = ts.call("GET", "/api/admin/update/status", "", admin).json();
  EXPECT_EQ(status.at("stage").as_string(), "failed");
  std::vector<std::string> lines = unstamped(linesOf(status));
  // Must stop here when there are no lines, since back() on an empty vector is undefined.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Failed: checksum mismatch for " + archive + ": not installing");
  EXPECT_EQ(readFile(inst.exe), "old executable");
  EXPECT_FALSE(fs::exists(inst.dir.file(".lanterfell.new")));
  // The hook is never reached, which is also why this test does not have to release the probe.
  EXPECT_TRUE(inst.probe->seen().empty());
  // A failed run is over: another may start.
  EXPECT_EQ(ts.call("POST", "/api/admin/update/apply", "", admin).status, 200);
  // Waits for the second run as well, so it is not still working when the server and its
  // directories are torn down.
  ASSERT_TRUE(updateEnded(ts, admin));
}

TEST(ServerUpdate, StatusAfterARestartComesFromTheLogFile) {
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  std::string many;
  // More lines than the status returns, for the check at the end of this test.
  for (int i = 0; i < 250; ++i) {
    many += "10:00:00 step " + std::to_string(i) + "\n";
  }
  struct Case {
    std::string name;
    // Optional, so that having no file stays distinct from having an empty one.
    std::optional<std::string> log;  // none: no file
    std::string stage;
    std::vector<std::string> lines;
  };
  const std::string now = "Lanterfell restarted: now running v0.0.0-test";
  // The last line of the log decides the stage: "Failed: " gives failed, while the closing line of
  // an update makes the new start add its own line and gives done. Without a file the stage is
  // empty.
  const std::vector<Case> cases = {
      {"failed",
       "10:00:00 Downloading x\n10:00:01 Failed: checksum mismatch\n",
       "failed",
       {"Downloading x", "Failed: checksum mismatch"}},
      {"nothing newer",
       "10:00:00 Already on the newest release (v1.2.9)\n",
       "done",
       {"Already on the newest release (v1.2.9)"}},
      {"restarted",
       "10:00:00 Installed v1.3.0\n10:00:01 Closing the database and restarting\n",
       "done",
       {"Installed v1.3.0", "Closing the database and restarting", now}},
      {"no log", std::nullopt, "", {}},
  };
  const fs::path file = fs::path(ts.dir()) / "update.log";
  for (const Case& c : cases) {
    // Clears what the case before left behind. Removing a file that is not there is no error.
    fs::remove(file);
    if (c.log) {
      std::ofstream(file) << *c.log;
    }
    // A new start for each case, so the status comes from the file just written and not from what
    // the server remembers.
    ts.restart();
    json::Value v = ts.call("GET", "/api/admin/update/status", "", admin).json();
    EXPECT_FALSE(v.at("running").as_bool()) << c.name;
    EXPECT_EQ(v.at("stage").as_string(), c.stage) << c.name;
    // A finished log reads as 100 even when the update failed, and 0 is left for having no log.
    EXPECT_EQ(v.at("pct").as_int64(), c.lines.empty() ? 0 : 100) << c.name;
    EXPECT_EQ(unstamped(linesOf(v)), c.lines) << c.name;
    // Starting without a log must not create one.
    EXPECT_EQ(fs::exists(file), c.log.has_value()) << c.name;
  }
  std::ofstream(file) << many;
  ts.restart();
  std::vector<std::string> lines =
      linesOf(ts.call("GET", "/api/admin/update/status", "", admin).json());
  // Only the newest 200 of the 250 lines are shown, so the first is step 50 and the last step 249.
  // No restart line is added, because the log does not end with the closing line of an update.
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front(), "10:00:00 step 50");
  EXPECT_EQ(lines.back(), "10:00:00 step 249");
}

TEST(ServerUpdate, NewestVersionsAreLookedUpOnceAndCached) {
  struct Case {
    std::string name;
    bool published;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"releases found", true, "{\"lanterfell\":\"v1.3.0\",\"strovane\":\"v2.1.0\"}\n"},
      {"every lookup failed", false, "{}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so listings() starts from zero.
    auto rs = releaseServer();
    if (c.published) {
      // The owner comes from UpdateRepo; each program's repository is named after it.
      rs->publish("Acme/lanterfell", "v1.3.0");
      rs->publish("Acme/strovane", "v2.1.0");
      rs->publish("Acme/pellix", "v3.0.0", false, true);  // a draft counts as none
      // A trap: v9.9.9 would show up if the owner in UpdateRepo were ignored.
      rs->publish("Tarquel/strovane", "v9.9.9");
    }
    Options o = TestServer::testOptions();
    o.UpdateServer = rs->base();
    // Only the part before the slash counts. No repository called "anything" exists on the server,
    // so using the full path would find nothing.
    o.UpdateRepo = "Acme/anything";
    TestServer ts(o);
    adminCookie(ts);
    // The versions are asked for with this user's session and not the administrator's.
    Headers user = cookieOf(insertSession(ts, insertUser(ts, "user@example.com", "")));
    // The second round has to give the same body without asking the release server again.
    for (int i = 0; i < 2; ++i) {
      Reply r = ts.call("GET", "/api/versions", "", user);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, c.want);
    }
    // Three in the failing case too, not six: a lookup that found nothing is remembered as well.
    EXPECT_EQ(rs->listings(), 3) << "one lookup per program, then the cache";
  }
}

}  // namespace
}  // namespace lf::test
