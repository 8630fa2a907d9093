// The size of the database's write-ahead log on a real server under sustained writes: access
// log batches (50 a second, 200 entries each), configuration saves (20 a second) and two
// readers listing the newest rows without pause, for 30 seconds. The counters are the largest
// size seen (sampled every 50 ms) and the size at the end, in MiB.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "server/core/server.hpp"

namespace lf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kRun = 30s;

// Runs `step` every `period` until `until`.
template <class F>
void paced(std::chrono::steady_clock::time_point until, std::chrono::milliseconds period, F step) {
  auto next = std::chrono::steady_clock::now();
  while (next < until) {
    step();
    next += period;
    std::this_thread::sleep_until(next);
  }
}

int64_t fileSize(const fs::path& p) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  return ec ? 0 : static_cast<int64_t>(size);
}

void BM_WriteAheadLogUnderSustainedWrites(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() / ("lanterfell-bench-" + randHex(8));
  Options o;
  o.MasterKey = "bench master key";
  auto made = Server::New(dir.string(), o);
  if (!made) {
    throw std::runtime_error(made.error().message());
  }
  Server& srv = **made;
  model::LogEntry e;
  e.Mapping = "m1";
  e.OrgID = "o1";
  e.Remote = "198.51.100.4:5000";
  e.Host = "www.example.com";
  e.Path = "/" + std::string(120, 'p');
  const std::vector<model::LogEntry> batch(200, e);
  int64_t largest = 0;
  int64_t last = 0;
  for (auto _ : state) {
    auto until = std::chrono::steady_clock::now() + kRun;
    std::vector<std::thread> load;
    load.emplace_back([&] {
      paced(until, 20ms, [&] {
        if (auto st = srv.events().addAccess(batch); !st) {
          throw std::runtime_error(st.error().message());
        }
      });
    });
    load.emplace_back([&] {
      size_t n = 0;
      paced(until, 50ms, [&] {
        MutexLock lock(srv.mu);
        srv.st.Orgs.push_back(Org{newID(), fmt::format("org {}", n++), false, 0, 0, 0, 0});
        if (auto st = srv.save(); !st) {
          throw std::runtime_error(st.error().message());
        }
      });
    });
    AccessQuery listing;
    listing.Limit = 200;
    for (int r = 0; r < 2; ++r) {
      load.emplace_back([&] {
        while (std::chrono::steady_clock::now() < until) {
          (void)srv.events().queryAccess("o1", listing);
        }
      });
    }
    const fs::path log = dir / "lanterfell-events.db-wal";
    paced(until, 50ms, [&] { largest = std::max(largest, fileSize(log)); });
    for (std::thread& t : load) {
      t.join();
    }
    last = fileSize(log);
  }
  state.counters["largest_MiB"] = static_cast<double>(largest) / (1 << 20);
  state.counters["end_MiB"] = static_cast<double>(last) / (1 << 20);
  made->reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_WriteAheadLogUnderSustainedWrites)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace lf
