// How long a flood of single-sign-on starts holds the server's mu: the real server on a
// loopback port, one provider whose discovery document is already cached, and eight clients
// (each from its own loopback address) asking for starts with a 4 KB return path as fast as
// they are answered. A probe thread takes mu every few hundred microseconds from outside the
// code under test; the longest wait for it is the longest hold of mu by anybody else.
// Figures: the longest and the 99th-percentile probe wait, and the starts answered per status.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "base/http/server.hpp"
#include "server/accounts/flow_state.hpp"
#include "server/core/server.hpp"
#include "server/routes.hpp"

namespace lf {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 8;
constexpr int kStartsPerClient = 2000;
constexpr size_t kReturnBytes = 4096;

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// One client's starts over one kept-alive connection; the count of answers per status.
std::map<long, int> flood(const std::string& url, const std::string& source) {
  std::map<long, int> statuses;
  CURL* curl = curl_easy_init();
  std::string local = "host!" + source;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_INTERFACE, local.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  for (int i = 0; i < kStartsPerClient; ++i) {
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK) {
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    }
    ++statuses[status];
  }
  curl_easy_cleanup(curl);
  return statuses;
}

// Takes mu again and again until told to stop; every wait for it, in microseconds.
std::vector<double> probe(Server& srv, const std::atomic<bool>& stop) {
  std::vector<double> waits;
  while (!stop.load()) {
    auto before = Clock::now();
    srv.mu.lock();
    auto after = Clock::now();
    srv.mu.unlock();
    waits.push_back(std::chrono::duration<double, std::micro>(after - before).count());
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return waits;
}

void BM_LockHoldDuringStartFlood(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() / ("lanterfell-bench-" + randHex(8));
  Options opts;
  opts.MasterKey = "bench master key";
  opts.Version = "v0.0.0-bench";
  auto made = Server::New(dir.string(), opts);
  if (!made) {
    state.SkipWithError(made.error().message().c_str());
    return;
  }
  std::unique_ptr<Server> srv = std::move(*made);
  std::string idpID = newID();
  {
    MutexLock lock(srv->mu);
    IdP idp;
    idp.ID = idpID;
    idp.Name = "Bench SSO";
    idp.Issuer = "http://127.0.0.1:9";
    idp.ClientID = "bench";
    srv->st.IdPs.push_back(idp);
    OidcDoc doc;
    doc.Auth = "http://127.0.0.1:9/authorize";
    doc.Token = "http://127.0.0.1:9/token";
    doc.UserInfo = "http://127.0.0.1:9/userinfo";
    doc.Fetched = Time::now();
    srv->flows->putOidcDoc(idpID, std::move(doc));
    (void)srv->save();
  }
  http::HttpServer http(routerFor(*srv, routes(*srv)), srv->hub());
  auto port = http.listen("127.0.0.1:0");
  if (!port) {
    state.SkipWithError(port.error().message().c_str());
    return;
  }
  http.start();
  std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/auth/oidc/" + idpID +
                    "/start?return=/" + std::string(kReturnBytes, 'a');

  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::vector<double> waits;
    std::thread prober([&] { waits = probe(*srv, stop); });
    std::vector<std::map<long, int>> answers(kClients);
    {
      std::vector<std::jthread> clients;
      for (int c = 0; c < kClients; ++c) {
        clients.emplace_back(
            [&, c] { answers[c] = flood(url, "127.0.0." + std::to_string(c + 2)); });
      }
    }
    stop = true;
    prober.join();
    std::sort(waits.begin(), waits.end());
    state.counters["longest_mu_wait_ms"] = waits.empty() ? 0 : waits.back() / 1000;
    state.counters["p99_mu_wait_ms"] = waits.empty() ? 0 : waits[waits.size() * 99 / 100] / 1000;
    std::map<long, int> total;
    for (const auto& a : answers) {
      for (const auto& [status, n] : a) {
        total[status] += n;
      }
    }
    for (const auto& [status, n] : total) {
      state.counters["answered_" + std::to_string(status)] = n;
    }
  }
  http.stop();
  srv->Close();
  srv.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_LockHoldDuringStartFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace lf
