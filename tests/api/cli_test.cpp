// The executable itself: one-shot modes, flag errors, the settings file, fatal starts and a
// real start that serves HTTP and stops on SIGTERM.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/dbfile.hpp"
#include "api/fixtures.hpp"
#include "api/harness.hpp"
#include "standins/release_server.hpp"

extern char** environ;

namespace lf::test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// A running child: its pid and the read ends of its standard output and error.
struct Child {
  // Nothing is released on destruction: drain must be called on each descriptor to close it, and
  // exitStatus on the pid to reap the child.
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// Starts the executable in `cwd` with the arguments and extra environment entries; the
// child's environment holds only PATH, HOME and those entries, so the test's own settings
// never leak in.
Child spawn(const std::string& cwd, const std::vector<std::string>& args,
            const std::vector<std::string>& env) {
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These actions run in the child, in the order added, before the executable starts: the pipes'
  // write ends become its standard output and error, and the read ends, which belong to the test,
  // are closed.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  // Only the child changes directory, so relative paths in its arguments resolve under cwd while
  // the test process stays where it is.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> argText{LF_BINARY};
  argText.insert(argText.end(), args.begin(), args.end());
  // Leak detection is switched off for a child built with AddressSanitizer, whose leak report
  // would otherwise add to standard error and change the exit status that tests compare.
  std::vector<std::string> envText{"PATH=/usr/bin:/bin", "HOME=" + cwd,
                                   "ASAN_OPTIONS=detect_leaks=0"};
  envText.insert(envText.end(), env.begin(), env.end());
  // The pointers lead into the strings' own buffers, so argText and envText must stay alive and
  // unchanged until the child is spawned. The closing null is how posix_spawn finds the end of
  // each array.
  auto pointers = [](std::vector<std::string>& v) {
    std::vector<char*> p;
    for (std::string& s : v) {
      p.push_back(s.data());
    }
    p.push_back(nullptr);
    return p;
  };
  auto argv = pointers(argText);
  auto envp = pointers(envText);
  Child c;
  EXPECT_EQ(posix_spawn(&c.pid, LF_BINARY, &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to give up its copies of the write ends; while it held them, drain would never
  // see the end of the stream.
  close(out[1]);
  close(err[1]);
  c.out = out[0];
  c.err = err[0];
  return c;
}

// Blocks until every holder of the write end has closed it, which for a server child means until
// it exits. Tests therefore send SIGTERM before draining. It also closes fd, so each descriptor
// can be drained just once.
std::string drain(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

// Waits for the child and reaps it, so it is called once per pid. Death by a signal maps to 128
// plus its number, as shells do: a child killed by SIGTERM (15) gives 143, which keeps it apart
// from a clean exit with 0.
int exitStatus(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs the executable to its end.
Outcome run(const std::string& cwd, const std::vector<std::string>& args,
            const std::vector<std::string>& env = {}) {
  Child c = spawn(cwd, args, env);
  std::string err;
  // Both pipes are read at once. Reading them in turn could deadlock, with the child blocked on a
  // full error pipe while the test waits for its output to end.
  std::thread errReader([&] { err = drain(c.err); });
  std::string out = drain(c.out);
  errReader.join();
  return Outcome{exitStatus(c.pid), out, err};
}

void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// Signs the fixed administrator in on a server child as soon as it answers; the cookie pair, or
// empty when it never did within a minute.
std::string signInOnceUp(const std::string& listen) {
  Reply login;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every 100 ms, sleeping before each attempt because the child has only just been spawned.
  // The account must already exist or be created at start, or the loop runs to its deadline.
  while (login.status != 200 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    login = request("POST", "http://" + listen + "/api/login",
                    loginBody(std::string(kAdminEmail), std::string(kAdminPassword)));
  }
  std::string cookie = login.header("set-cookie");
  // Keeps the name and value without the attributes: "a=b; Path=/" becomes "a=b". An empty header
  // stays empty, which callers check for.
  return cookie.substr(0, cookie.find(';'));
}

// Waits up to a minute for the child to answer GET /api/public.
bool serving(const std::string& listen) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (request("GET", "http://" + listen + "/api/public").status == 200) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A kept-alive loopback connection on which GET /api/public is asked again and again.
struct PublicAsker {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);

  explicit PublicAsker(int port) {
    // A receive gives up after ten seconds, so a connection the server leaves unanswered makes ask
    // return an empty string and the test fail rather than hang.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~PublicAsker() { ::close(fd); }

  // The answer's header and as much body as came with it; empty when the connection failed.
  std::string ask() {
    // HTTP/1.1 keeps the connection open unless a side asks otherwise, so leaving out a Connection
    // header lets the same socket carry the next request.
    const std::string get = "GET /api/public HTTP/1.1\r\nHost: x\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; the SIGPIPE sent
    // otherwise would end the whole test program.
    if (::send(fd, get.data(), get.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(get.size())) {
      return "";
    }
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
};

// Counts the entries of the process's descriptor directory in /proc, so the process must still be
// running.
size_t openFiles(pid_t pid) {
  auto entries = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd");
  return static_cast<size_t>(std::distance(fs::begin(entries), fs::end(entries)));
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search resumes one character after each match, so overlapping matches count too: "aa"
  // occurs twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

TEST(CommandLine, OneShotModesPrintAndLeaveNoData) {
  TempDir dir;
  Outcome version = run(dir.path(), {"-version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "lanterfell v0.1.17\n");

  // With both flags given, the version is printed and no key, whatever their order on the command
  // line suggests.
  Outcome both = run(dir.path(), {"-genkey", "--version"});
  EXPECT_EQ(both.status, 0);
  EXPECT_EQ(both.out, "lanterfell v0.1.17\n");

  Outcome key = run(dir.path(), {"-genkey"});
  EXPECT_EQ(key.status, 0);
  // 43 base64 characters and one "=" are the encoding of exactly 32 bytes: 256 bits need 43 groups
  // of six, and padding fills up to 44.
  EXPECT_THAT(key.out, MatchesRegex("[A-Za-z0-9+/]{43}=\n"));
  EXPECT_NE(run(dir.path(), {"-genkey"}).out, key.out);

  EXPECT_FALSE(fs::exists(dir.file("lanterfell-data")));
}

TEST(CommandLine, BadFlagsAnswerWithUsageAndStatusTwo) {
  TempDir dir;
  Outcome bogus = run(dir.path(), {"-bogus"});
  EXPECT_EQ(bogus.status, 2);
  EXPECT_THAT(bogus.err, HasSubstr("flag provided but not defined: -bogus"));
  EXPECT_THAT(bogus.err, HasSubstr("Usage of lanterfell:"));
  EXPECT_THAT(bogus.err, HasSubstr("address for the web UI and API (default \":8080\")"));

  Outcome missing = run(dir.path(), {"-listen"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_THAT(missing.err, HasSubstr("-listen"));

  // Asking for help is no error: the usage still goes to standard error, but the status is 0
  // rather than 2.
  Outcome help = run(dir.path(), {"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.err, StartsWith("Usage of lanterfell:"));
  EXPECT_THAT(help.err, HasSubstr("print a new random LANTERFELL_MASTER_KEY and exit"));
}

// The names in the first two cells of each row of the README's configuration table.
std::set<std::string> readmeConfiguration(std::set<std::string>& variables) {
  std::ifstream in(LF_README);
  std::set<std::string> flags;
  // Rows count only between the reference heading and the next line starting with "#", so other
  // tables in the README do not mix in.
  bool inTable = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("### Configuration reference")) {
      inTable = true;
    } else if (inTable && line.starts_with("#")) {
      break;
    } else if (inTable && line.starts_with("| ")) {
      std::vector<std::string> cells;
      // The leading "|" is dropped first; otherwise the split would yield an empty cell in front
      // and shift flags and variables by one.
      std::stringstream row(line.substr(1));
      for (std::string cell; std::getline(row, cell, '|');) {
        cells.push_back(cell);
      }
      // Takes the text between the first two backticks: in " `-listen` " they stand at 1 and 9, so
      // 7 characters from 2 give "-listen". A cell without backticks, as in the header or a row
      // lacking a flag, gives an empty name and is skipped.
      auto name = [](const std::string& cell) {
        size_t a = cell.find('`');
        return a == std::string::npos ? "" : cell.substr(a + 1, cell.find('`', a + 1) - a - 1);
      };
      if (cells.size() >= 2 && !name(cells[0]).empty()) {
        flags.insert(name(cells[0]));
      }
      if (cells.size() >= 2 && !name(cells[1]).empty()) {
        variables.insert(name(cells[1]));
      }
    }
  }
  return flags;
}

TEST(CommandLine, TheReadmeTableNamesEveryFlagAndVariableTheHelpLists) {
  TempDir dir;
  Outcome help = run(dir.path(), {"-h"});
  ASSERT_EQ(help.status, 0);
  // "-h" is entered by hand so that the comparison with the README does not depend on the usage
  // text listing it.
  std::set<std::string> helpFlags{"-h"}, helpVariables;
  std::stringstream lines(help.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("  -")) {
      // The name runs from the dash to the next blank: in "  -listen string" that blank is at 9,
      // so 9 - 2 = 7 characters are taken. Description lines are indented further and match
      // neither prefix.
      helpFlags.insert(line.substr(2, line.find_first_of(" \t", 2) - 2));
    } else if (line.starts_with("  LANTERFELL_")) {
      helpVariables.insert(line.substr(2));
    }
  }
  std::set<std::string> readmeVariables;
  std::set<std::string> readmeFlags = readmeConfiguration(readmeVariables);
  EXPECT_EQ(readmeFlags, helpFlags);
  EXPECT_EQ(readmeVariables, helpVariables);
  // Neither side came out empty by a parse that found nothing.
  EXPECT_TRUE(helpFlags.contains("-listen") && helpVariables.contains("LANTERFELL_LISTEN"));
  EXPECT_THAT(help.err, HasSubstr("  LANTERFELL_MASTER_KEY\n    \tkey that seals stored secrets"));
}

TEST(CommandLine, FatalStartsEndWithStatusOne) {
  TempDir dir;
  // A directory can stand at the path of a settings file but cannot be read as one. The -version
  // flag is there to show that the settings file is read before the one-shot modes: the start
  // fails instead of printing the version.
  fs::create_directory(dir.file("dir.env"));
  Outcome unreadable = run(dir.path(), {"-env", "dir.env", "-version"});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_THAT(unreadable.err, MatchesRegex("[0-9/]+ [0-9:]+ read dir\\.env: .*\n"));

  // A path below a regular file cannot be created whatever the user's permissions, so this fails
  // even when the tests run as root.
  writeFile(dir.file("blocker"), "a file where the data directory should be");
  Outcome noData = run(dir.path(), {"-data", "blocker/data", "-listen", "127.0.0.1:1"},
                       {"LANTERFELL_MASTER_KEY=k"});
  EXPECT_EQ(noData.status, 1);
  EXPECT_THAT(noData.err, HasSubstr("blocker/data"));
  EXPECT_THAT(noData.err, ::testing::Not(HasSubstr("listening on")));
}

TEST(CommandLine, DataDirectoryInUseStopsTheStart) {
  TempDir dir;
  // The test process itself holds the directory. The child is then another process, and it reaches
  // the same directory by the relative name "held" because it runs in dir.
  auto running = Server::New(dir.file("held"), TestServer::testOptions());
  ASSERT_TRUE(running) << running.error().message();
  // A listening socket on the port, so that a start that got past the data directory stops too.
  int busy = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still zero, so the kernel picks a free one; getsockname below reads it
  // back for the child's -listen flag.
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string listen = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  Outcome second =
      run(dir.path(), {"-data", "held", "-listen", listen}, {"LANTERFELL_MASTER_KEY=k"});
  close(busy);
  EXPECT_EQ(second.status, 1);
  EXPECT_THAT(second.err, HasSubstr("data directory held is in use by another lanterfell process"));
  EXPECT_THAT(second.err, ::testing::Not(HasSubstr("listening on")));
}

TEST(CommandLine, ServesFromTheSettingsFileAndStopsCleanlyOnSigterm) {
  TempDir dir;
  int port = freePort();
  std::string listen = "127.0.0.1:" + std::to_string(port);
  // The settings file fills what the environment lacks; the environment wins.
  writeFile(dir.file("site.env"),
            "LANTERFELL_LISTEN=" + listen +
                "\nLANTERFELL_DATA=from-file\nexport LANTERFELL_MASTER_KEY=k\n"
                "LANTERFELL_AUTO_UPDATE=1\n");
  // LANTERFELL_DATA is set in both places with different values, so the directory that appears
  // shows which one won. The address and the key come from the file alone, the key from a line
  // with an "export" prefix.
  Child c = spawn(dir.path(), {"--env=site.env"}, {"LANTERFELL_DATA=from-env"});

  Reply reply;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (reply.status != 200 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reply = request("GET", "http://" + listen + "/api/public");
  }
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"needsSetup\":true,\"providers\":[]}\n");
  EXPECT_TRUE(fs::exists(dir.file("from-env/lanterfell.db")));
  EXPECT_FALSE(fs::exists(dir.file("from-file")));
  // A master key was supplied, so none may be generated and written beside the data.
  EXPECT_FALSE(fs::exists(dir.file("from-env/master.key")));

  // The signal goes first because drain returns only when the child has exited. A status of 0, not
  // 143, then shows that the server handled the signal and shut down by itself.
  kill(c.pid, SIGTERM);
  std::string err = drain(c.err);
  drain(c.out);
  EXPECT_EQ(exitStatus(c.pid), 0);
  EXPECT_THAT(err, HasSubstr("loaded settings from site.env"));
  EXPECT_THAT(err, HasSubstr("lanterfell v0.1.17 listening on " + listen +
                             " (open it in a browser to finish setup)"));
  // Auto-update is on, but with no release server named nothing is contacted.
  EXPECT_THAT(err, HasSubstr("auto-update: no release server is configured (set "
                             "LANTERFELL_UPDATE_SERVER), so updates are off"));
}

TEST(CommandLine, TheReleaseServerComesFromTheEnvironment) {
  auto rs = standins::ReleaseServer::open();
  ASSERT_TRUE(rs.has_value());
  (*rs)->publish("Acme/lanterfell", "v0.2.0");
  TempDir dir;
  std::string listen = "127.0.0.1:" + std::to_string(freePort());
  // No -env flag is passed, so the repository name reaches the server only if ".env" in its
  // working directory is read by default.
  writeFile(dir.file(".env"), "LANTERFELL_UPDATE_REPO=Acme/lanterfell\n");
  Child c = spawn(
      dir.path(), {"-listen", listen, "-data", "data"},
      {"LANTERFELL_MASTER_KEY=k", "LANTERFELL_ADMIN_EMAIL=admin@example.com",
       "LANTERFELL_ADMIN_PASSWORD=correct horse", "LANTERFELL_UPDATE_SERVER=" + (*rs)->base()});
  std::string cookie = signInOnceUp(listen);
  ASSERT_FALSE(cookie.empty());
  Reply check = request("GET", "http://" + listen + "/api/admin/update", "", {{"Cookie", cookie}});
  EXPECT_EQ(check.status, 200);
  EXPECT_THAT(check.body, HasSubstr(R"("current":"v0.1.17","autoUpdate":false,)"));
  EXPECT_THAT(check.body, HasSubstr(R"("latest":"v0.2.0","newer":true})"));
  // One check costs the release server one listing; starting up and signing in asked it for
  // nothing.
  EXPECT_EQ((*rs)->listings(), 1);

  kill(c.pid, SIGTERM);
  drain(c.err);
  drain(c.out);
  EXPECT_EQ(exitStatus(c.pid), 0);
}

// Writes the fixed administrator's organizations named "org-0", "org-1" … one after the other
// until stopped, keeping the names the server acknowledged in order.
class OrgWriter {
 public:
  // The thread uses ts by reference, so the server must outlive the writer: tests declare it
  // first. The headers are copied into the thread.
  OrgWriter(TestServer& ts, Headers admin)
      : thread_([this, &ts, admin] {
          for (int i = 0; !stop_; ++i) {
            std::string name = "org-" + std::to_string(i);
            // A name is kept only after the 200 has arrived, so everything in acked_ was
            // acknowledged, while the server may already hold one more.
            if (ts.call("POST", "/api/orgs", nameBody(name), admin).status == 200) {
              std::lock_guard lock(mu_);
              acked_.push_back(name);
            }
          }
        }) {}
  ~OrgWriter() { stop(); }
  // Lets a request in flight finish before returning. It can be called again, as the destructor
  // does after an explicit stop, because a joined thread is no longer joinable.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  std::vector<std::string> acked() {
    std::lock_guard lock(mu_);
    return acked_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> acked_;
  // Declared last because members are initialized in this order: the thread starts running at once
  // and uses stop_, mu_ and acked_, which must exist by then.
  std::thread thread_;
};

TEST(CommandLine, BackupOfARunningServerHoldsEveryChangeAcknowledgedBeforeIt) {
  TestServer ts;
  OrgWriter writer(ts, cookieOf(adminCookie(ts)));
  while (writer.acked().size() < 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Taken before the backup process starts, so each of these names must be in the copy. Names
  // acknowledged later may or may not be, and are not checked.
  std::vector<std::string> before = writer.acked();
  TempDir out;
  Outcome backup = run(out.path(), {"-data", ts.dir(), "-backup", "copy.db"});
  // Counted before the writer is stopped, to compare with the earlier snapshot and show that the
  // backup ran against a server under write load.
  size_t duringAndAfter = writer.acked().size();
  writer.stop();
  ASSERT_EQ(backup.status, 0) << backup.err;
  EXPECT_THAT(backup.err, HasSubstr("backed up " + ts.dir() + "/lanterfell.db to copy.db"));
  // The server kept acknowledging writes while the copy was taken.
  EXPECT_GT(duringAndAfter, before.size());
  EXPECT_EQ(fs::status(out.file("copy.db")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The work file's name must be gone once the backup has succeeded, leaving just the finished
  // copy.
  EXPECT_FALSE(fs::exists(out.file("copy.db.partial")));
  EXPECT_THAT(backup.err,
              HasSubstr("backed up " + ts.dir() + "/lanterfell-events.db to copy-events.db"));
  // Restoring is plain copying: the two files only need the names the server looks for in its data
  // directory.
  fs::create_directory(out.file("restored"));
  fs::copy_file(out.file("copy.db"), out.file("restored/lanterfell.db"));
  fs::copy_file(out.file("copy-events.db"), out.file("restored/lanterfell-events.db"));
  {
    // The inner scope closes both connections before the child below opens the same files.
    sqlite::Conn restored = openDisk(out.file("restored"));
    EXPECT_EQ(column(restored, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    sqlite::Conn events = openEvents(out.file("restored"));
    EXPECT_EQ(column(events, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    // The audit entries live in the events file and the organizations in the main one, so each
    // copy is checked for the same names: this one by query, the other through the restored
    // server.
    std::vector<std::string> audited =
        column(events, "SELECT detail FROM audit_log WHERE action = 'org.create'");
    for (const std::string& name : before) {
      EXPECT_THAT(audited, Contains(name)) << "the audit of " << name;
    }
  }

  std::string listen = "127.0.0.1:" + std::to_string(freePort());
  // The restored server gets the original's master key but no administrator in its environment, so
  // the sign-in below works only with the account held in the backup.
  Child c = spawn(out.path(), {"-listen", listen, "-data", "restored"},
                  {"LANTERFELL_MASTER_KEY=" + TestServer::testOptions().MasterKey});
  std::string cookie = signInOnceUp(listen);
  ASSERT_FALSE(cookie.empty());
  Reply orgs = request("GET", "http://" + listen + "/api/orgs", "", {{"Cookie", cookie}});
  EXPECT_EQ(orgs.status, 200);
  for (const std::string& name : before) {
    EXPECT_THAT(orgs.body, HasSubstr("\"name\":\"" + name + "\"")) << name;
  }
  kill(c.pid, SIGTERM);
  drain(c.err);
  drain(c.out);
  EXPECT_EQ(exitStatus(c.pid), 0);
}

TEST(CommandLine, BackupOfAMissingDatabaseFailsAndWritesNothing) {
  TempDir dir;
  Outcome backup = run(dir.path(), {"-data", "nowhere", "-backup", "copy.db"});
  EXPECT_EQ(backup.status, 1);
  EXPECT_THAT(backup.err, HasSubstr("backup: no database at nowhere/lanterfell.db"));
  EXPECT_FALSE(fs::exists(dir.file("copy.db")));
  // A mistyped data directory must not be created by the attempt to back it up.
  EXPECT_FALSE(fs::exists(dir.file("nowhere")));
}

TEST(CommandLine, AtTheDescriptorLimitNewClientsAreRefusedWhileOpenOnesAreServed) {
  TempDir dir;
  int port = freePort();
  std::string listen = "127.0.0.1:" + std::to_string(port);
  Child c = spawn(dir.path(), {"-listen", listen, "-data", dir.file("data")},
                  {"LANTERFELL_MASTER_KEY=k"});
  ASSERT_TRUE(serving(listen));
  // Opened and answered once before the limit drops, so it already holds its descriptor and can
  // later show that existing connections survive.
  PublicAsker first(port);
  ASSERT_THAT(first.ask(), StartsWith("HTTP/1.1 200 "));

  // Room for a few more descriptors only.
  rlim_t room = openFiles(c.pid) + 6;
  // Soft and hard limit are both lowered. With 20 files open, for example, room is 26, leaving
  // about six for new connections.
  rlimit lim{room, room};
  // prlimit changes the limit of the child while it runs, so its start is not affected and the
  // test's own limit stays as it was.
  ASSERT_EQ(::prlimit(c.pid, RLIMIT_NOFILE, &lim, nullptr), 0);
  std::vector<std::unique_ptr<PublicAsker>> held;
  size_t refused = 0;
  // Three refusals in a row of attempts show that refusing goes on and is no single accident. The
  // 64 attempts far exceed the room left, so the bound ends the loop only if the server fails to
  // refuse.
  for (int i = 0; i < 64 && refused < 3; ++i) {
    auto asker = std::make_unique<PublicAsker>(port);
    std::string got = asker->ask();
    if (got.starts_with("HTTP/1.1 503 ")) {
      ++refused;
      EXPECT_THAT(got, HasSubstr("The server has too many open connections. Try again in a "
                                 "moment.\n"));
    } else if (got.starts_with("HTTP/1.1 200 ")) {
      // Served connections are kept open to use up the descriptors; a refused one closes at the
      // end of its turn. Moving the pointer leaves the object in place, where a copied PublicAsker
      // would close the same descriptor twice.
      held.push_back(std::move(asker));
    } else {
      ADD_FAILURE() << "connection " << i << " answered " << got;
      break;
    }
  }
  EXPECT_EQ(refused, 3u) << "new connections waited instead of being refused";
  EXPECT_THAT(first.ask(), StartsWith("HTTP/1.1 200 ")) << "an open connection was dropped";

  held.clear();
  bool servedAgain = false;
  // The server needs a moment to notice the closed connections, so this retries for about five
  // seconds. Each attempt uses a temporary connection, closed before the next, and so takes up no
  // room itself.
  for (int i = 0; i < 50 && !servedAgain; ++i) {
    servedAgain = PublicAsker(port).ask().starts_with("HTTP/1.1 200 ");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(servedAgain) << "new connections stayed refused after others closed";

  kill(c.pid, SIGTERM);
  std::string err = drain(c.err);
  drain(c.out);
  // Called only to reap the child; its status is not checked here.
  exitStatus(c.pid);
  // Three clients or more were refused, yet the message must appear exactly once: it marks the
  // start of a spell of refusals, not each one.
  EXPECT_EQ(count(err, "http: out of file descriptors (limit " + std::to_string(room) +
                           "): refusing new connections with 503"),
            1u)
      << err;
  EXPECT_THAT(err, HasSubstr("http: accepting connections again after refusing ")) << err;
}

}  // namespace
}  // namespace lf::test
