// Password sign-in while 30 client addresses post sign-ins with random e-mails as fast as the
// server lets them. Figures: how many of the administrator's own 14 sign-ins succeed during
// the flood, and how long a failed sign-in takes for a wrong password of a real account and
// for an unknown e-mail, on a quiet server and during the flood (median and 90th percentile in
// milliseconds). The two kinds of failure must not differ in time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "base/format.hpp"
#include "base/http/server.hpp"
#include "server/core/server.hpp"
#include "server/routes.hpp"

namespace lf {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAdmin = "admin@example.com";
constexpr std::string_view kPassword = "correct horse battery";
constexpr int kFloodAddresses = 30;
constexpr int kFloodPerAddress = 5;  // one more than an address may have in flight
constexpr int kAdminTries = 14;
constexpr int kSamples = 30;

struct Answer {
  int status = 0;  // 0: no answer
  double ms = 0;
};

// One POST /api/login on a new connection from the loopback address `from`.
Answer postLogin(uint16_t port, const std::string& from, std::string_view email,
                 std::string_view password) {
  std::string body = format(R"({"email":"%s","password":"%s"})", email, password);
  std::string req = format(
      "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: %d\r\nConnection: close\r\n\r\n%s",
      body.size(), body);
  auto start = Clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0 &&
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[2048];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  Answer a;
  a.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (got.starts_with("HTTP/1.1 ") && got.size() >= 12) {
    a.status = std::stoi(got.substr(9, 3));
  }
  return a;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

struct Timings {
  std::vector<double> wrong, unknown;
};

// Failed sign-ins one after the other, the two kinds in turn, each from an address of its own
// so that the rate limit of one address and e-mail is never reached.
Timings failedSignIns(uint16_t port, int round) {
  Timings t;
  for (int i = 0; i < kSamples; ++i) {
    std::string from = format("127.%d.%d.%d", 10 + round, i / 200, i % 200 + 1);
    Answer wrong = postLogin(port, from, kAdmin, "not the password");
    Answer unknown = postLogin(port, from, "nobody-" + randHex(6) + "@example.com", "whatever");
    if (wrong.status == 401) {
      t.wrong.push_back(wrong.ms);
    }
    if (unknown.status == 401) {
      t.unknown.push_back(unknown.ms);
    }
  }
  return t;
}

void report(benchmark::State& state, const std::string& name, const Timings& t) {
  state.counters[name + "_wrong_p50_ms"] = percentile(t.wrong, 0.5);
  state.counters[name + "_wrong_p90_ms"] = percentile(t.wrong, 0.9);
  state.counters[name + "_unknown_p50_ms"] = percentile(t.unknown, 0.5);
  state.counters[name + "_unknown_p90_ms"] = percentile(t.unknown, 0.9);
}

// Every flood thread posts random e-mails from its address until told to stop.
class Flood {
 public:
  explicit Flood(uint16_t port) {
    for (int a = 0; a < kFloodAddresses; ++a) {
      for (int k = 0; k < kFloodPerAddress; ++k) {
        threads_.emplace_back([this, port, a] {
          std::string from = format("127.0.1.%d", a + 1);
          while (!stop_) {
            postLogin(port, from, "flood-" + randHex(8) + "@example.com", "guess");
          }
        });
      }
    }
  }
  ~Flood() {
    stop_ = true;
    for (auto& t : threads_) {
      t.join();
    }
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

void BM_SignInDuringARandomEmailFlood(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() / ("lanterfell-bench-signin-" + randHex(6));
  Options options;
  options.MasterKey = "bench master key";
  options.AdminEmail = std::string(kAdmin);
  options.AdminPassword = std::string(kPassword);
  auto srv = Server::New(dir.string(), options);
  if (!srv) {
    state.SkipWithError(srv.error().message().c_str());
    return;
  }
  {
    http::HttpServer http(routerFor(**srv, routes(**srv)), (*srv)->hub());
    uint16_t port = http.listen("127.0.0.1:0").value();
    http.start();
    for (auto _ : state) {
      report(state, "quiet", failedSignIns(port, 0));
      Flood flood(port);
      std::this_thread::sleep_for(std::chrono::seconds(2));  // the pool is as full as it gets
      int ok = 0;
      int busy = 0;
      std::vector<double> adminMs;
      for (int i = 0; i < kAdminTries; ++i) {
        Answer a = postLogin(port, format("127.0.2.%d", i + 1), kAdmin, kPassword);
        ok += a.status == 200;
        busy += a.status == 503 || a.status == 429;
        adminMs.push_back(a.ms);
      }
      state.counters["flood_admin_ok"] = ok;
      state.counters["flood_admin_busy"] = busy;
      state.counters["flood_admin_p50_ms"] = percentile(adminMs, 0.5);
      report(state, "flood", failedSignIns(port, 1));
    }
    http.stop();
  }
  (*srv)->Close();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

BENCHMARK(BM_SignInDuringARandomEmailFlood)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace lf
