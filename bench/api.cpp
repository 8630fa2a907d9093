// The dashboard's API beside a static file: requests per second of GET /api/me for a signed-in
// user, and of nginx serving a file of the same bytes, both pinned to the same four cores with
// taskset while wrk (64 connections) runs on the other cores. The two take turns for a few
// rounds so that a neighbour's load on the shared machine falls on both alike; the medians and
// their ratio are printed. nginx runs as this user from a configuration in a temporary
// directory and ends with the benchmark.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agents/process.hpp"
#include "base/flags.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "standins/client.hpp"

namespace lf::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMasterKey = "bench master key";
// The load cores begin right after this range, and nginx.conf sets one worker for each of its four
// cores, so kFirstLoadCore and worker_processes must change along with it.
constexpr std::string_view kServerCores = "0-3";
constexpr size_t kFirstLoadCore = 4;
constexpr std::string_view kConnections = "64";
// The lowest ratio of our median rate to nginx's that is reported as met. It decides the printed
// verdict only, not the exit code.
constexpr double kTarget = 0.8;

void say(const std::string& line) {
  // Flushed line by line, so progress shows during the long turns even when the output goes to a
  // pipe or a file.
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The session cookie ("name=value") of a first administrator made through the setup route.
Result<std::string> signIn(const ServerProcess& server) {
  standins::Client client;
  // The login below repeats this email and password, so they have to be changed together.
  std::string body = R"({"email":"bench@example.com","password":"bench password 1234",)"
                     R"("name":"Bench","orgName":"Bench"})";
  standins::HeaderList json = {{"Content-Type", "application/json"}};
  auto setup = client.send({"POST", server.url("/api/setup"), json, body});
  if (!setup || setup->status != 200) {
    return fail(format("setup failed: %s", setup ? std::to_string(setup->status) + " " + setup->body
                                                 : setup.error().message()));
  }
  auto login = client.send({"POST", server.url("/api/login"), json,
                            R"({"email":"bench@example.com","password":"bench password 1234"})"});
  if (!login || login->status != 200) {
    return fail("sign-in failed");
  }
  for (const auto& [name, value] : login->headers) {
    // HTTP header names are case-insensitive, so the name is lowered before it is compared.
    if (lower(name) == "set-cookie") {
      // Drops the cookie's attributes: "sid=abc; Path=/" becomes "sid=abc". Without a semicolon,
      // find returns npos and the whole value is kept.
      return value.substr(0, value.find(';'));
    }
  }
  return fail("sign-in set no cookie");
}

// nginx under taskset on the server's cores, as this user, from a configuration of its own.
class Nginx {
 public:
  // Only lays out the directories and the configuration; the caller can then put files under
  // root() before start(). The port written here must be the one later passed to start(), which
  // probes it.
  Nginx(const fs::path& dir, uint16_t port) : dir_(dir) {
    fs::create_directories(dir / "www");
    fs::create_directories(dir / "tmp");
    // "daemon off" keeps nginx's master as the process that was forked, so pid_ stays the one to
    // signal and wait for. The very high keepalive_requests stops nginx from closing wrk's
    // connections during a turn. The temporary ofstream closes at the end of the statement, so the
    // file is complete before nginx reads it.
    std::ofstream(dir / "nginx.conf") << format(
        "worker_processes 4;\ndaemon off;\npid %s/nginx.pid;\nerror_log %s/error.log;\n"
        "events { worker_connections 1024; }\n"
        "http {\n  access_log off;\n  client_body_temp_path %s/tmp;\n"
        "  keepalive_requests 100000000;\n  default_type application/json;\n"
        "  server { listen 127.0.0.1:%d; root %s/www; }\n}\n",
        dir.string(), dir.string(), dir.string(), port, dir.string());
  }
  ~Nginx() { stop(); }

  fs::path root() const { return dir_ / "www"; }

  // Forks nginx and waits until it serves me.json, which must therefore already be in root(). On
  // failure the process is left to stop(), which the destructor calls.
  Status start(uint16_t port) {
    std::string binary = fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
    // -e names the error log for what happens before the configuration has been read, so start
    // failures land in the file that the error message below points to.
    std::vector<std::string> args = {
        "taskset",     "-c", std::string(kServerCores),     binary, "-p",
        dir_.string(), "-e", (dir_ / "error.log").string(), "-c",   (dir_ / "nginx.conf").string()};
    // The pointers refer to the strings in args, which is complete by now, and they are collected
    // before the fork so that the child has nothing left to build.
    std::vector<char*> argv;
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::execvp("taskset", argv.data());
      ::_exit(127);
    }
    standins::Client probe;
    // 100 tries with pauses of 50 ms, so about five seconds when connections are refused at once.
    for (int i = 0; i < 100; ++i) {
      auto a = probe.send({"GET", format("http://127.0.0.1:%d/me.json", port), {}, ""});
      if (a && a->status == 200) {
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fail(format("nginx did not answer; see %s", (dir_ / "error.log").string()));
  }

  void stop() {
    // Does nothing before start() or after an earlier stop(), so the destructor can call it in
    // either case.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

// The load cores as taskset reads them, or empty when the machine has too few to split.
std::string loadCores() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // With 8 CPUs online this gives "4-7"; with 4 or fewer it is empty, and wrk then runs unpinned.
  return n > static_cast<long>(kFirstLoadCore) ? format("%d-%d", kFirstLoadCore, n - 1) : "";
}

// Requests per second wrk measured against the address, or an error when any answer failed.
Result<double> wrk(const std::string& url, const std::string& cookie, int seconds) {
  // Runs wrk through the shell with its error output merged in, so the text quoted in an error
  // holds its complaints too. The rate is then picked out of the printed summary.
  std::string cores = loadCores();
  std::string command =
      format("%swrk -t4 -c%s -d%ds -H 'Cookie: %s' %s 2>&1",
             cores.empty() ? "" : "taskset -c " + cores + " ", kConnections, seconds, cookie, url);
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return fail("wrk could not be started");
  }
  std::string out;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
    out.append(chunk, n);
  }
  ::pclose(pipe);
  // wrk prints these two lines only when there were such errors. A turn with failed answers is
  // rejected, since quick error replies would distort the rate.
  if (out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos) {
    return fail("wrk saw failed requests:\n" + out);
  }
  size_t at = out.find("Requests/sec:");
  if (at == std::string::npos) {
    return fail("no figure from wrk:\n" + out);
  }
  // 13 is the length of "Requests/sec:", so the rest begins with the blanks before the number.
  std::string_view rest = std::string_view(out).substr(at + 13);
  // from_chars does not skip blanks, so they are removed first. With nothing but blanks left,
  // find_first_not_of returns npos, and min limits the cut to what is there.
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  double rps = 0;
  std::from_chars(rest.data(), rest.data() + rest.size(), rps);
  return rps;
}

// Takes a copy, so the caller's values keep their round order. An even count yields the upper of
// the two middle values: index 2 of 4. The list must not be empty, which holds because main
// demands at least one round.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Returns 1 when a step fails, and 0 once all rounds are done, even if the target was missed.
int run(const std::string& binary, int rounds, int seconds) {
  // Declared first so that it is destroyed last: nginx and the server, which keep their files in
  // it, are stopped before the directory is removed.
  Scratch scratch("api");
  std::string dir = (scratch.path / "data").string();
  fs::create_directories(dir);
  auto server = ServerProcess::start({binary,
                                      dir,
                                      std::string(kMasterKey),
                                      std::string(kServerCores),
                                      dir + "/server.log",
                                      {},
                                      {}});
  if (!server) {
    say(server.error().message());
    return 1;
  }
  auto cookie = signIn(**server);
  if (!cookie) {
    say(cookie.error().message());
    return 1;
  }
  standins::Client client;
  auto me = client.send({"GET", (*server)->url("/api/me"), {{"Cookie", *cookie}}, ""});
  if (!me || me->status != 200) {
    say("GET /api/me failed");
    return 1;
  }
  uint16_t nginxPort = freePort();
  Nginx nginx(scratch.path / "nginx", nginxPort);
  // nginx gets the exact body the API just returned, so both sides send the same number of body
  // bytes. It must be written before start(), whose probe asks for this file.
  std::ofstream(nginx.root() / "me.json") << me->body;
  if (auto st = nginx.start(nginxPort); !st) {
    say(st.error().message());
    return 1;
  }
  say(
      format("== api: GET /api/me (%d bytes of JSON) against nginx serving the same bytes as "
             "a file; both on cores %s, wrk with %s connections on cores %s; %d rounds of %d s",
             me->body.size(), kServerCores, kConnections,
             loadCores().empty() ? "the same (too few to split)" : loadCores(), rounds, seconds));
  std::string meURL = (*server)->url("/api/me");
  std::string fileURL = format("http://127.0.0.1:%d/me.json", nginxPort);
  std::vector<double> ours, reference;
  // Each round measures both servers back to back. Either failure ends the benchmark, so the two
  // lists stay equally long.
  for (int r = 0; r < rounds; ++r) {
    auto a = wrk(meURL, *cookie, seconds);
    auto b = wrk(fileURL, *cookie, seconds);
    if (!a || !b) {
      say((!a ? a.error() : b.error()).message());
      return 1;
    }
    ours.push_back(*a);
    reference.push_back(*b);
    say(format("round %d: /api/me %.0f requests/s, nginx %.0f requests/s", r + 1, *a, *b));
  }
  // Medians of 45000 and 50000 give 0.90, which is met; a ratio of 0.75 prints "MISSED by 0.05".
  double ratio = median(ours) / median(reference);
  say(format("median: /api/me %.0f requests/s, nginx %.0f requests/s, ratio %.2f (>= %.1f): %s",
             median(ours), median(reference), ratio, kTarget,
             ratio >= kTarget ? "met" : format("MISSED by %.2f", kTarget - ratio)));
  return 0;
}

}  // namespace
}  // namespace lf::bench

// Exit code 2 stands for bad arguments, which sets them apart from the 1 that run() returns for a
// failed benchmark.
int main(int argc, char** argv) {
  lf::FlagSet fs("bench_api");
  std::string* rounds = fs.text("rounds", "3", "turns each server takes");
  std::string* seconds = fs.text("seconds", "8", "length of one turn");
  std::string* binary = fs.text("binary", LF_BINARY, "the server executable");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto st = fs.parse(args); !st) {
    std::fputs((st.error().message() + "\n" + fs.usage()).c_str(), stderr);
    return 2;
  }
  int r = 0, s = 0;
  auto [re, rc] = std::from_chars(rounds->data(), rounds->data() + rounds->size(), r);
  auto [se, sc] = std::from_chars(seconds->data(), seconds->data() + seconds->size(), s);
  // r and s start at 0 and from_chars leaves them so when it finds no number; zero and negative
  // values are refused here as well.
  if (rc != std::errc() || sc != std::errc() || r < 1 || s < 1) {
    std::fputs(("rounds and seconds are whole numbers above 0\n" + fs.usage()).c_str(), stderr);
    return 2;
  }
  return lf::bench::run(*binary, r, s);
}
