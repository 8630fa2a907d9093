#pragma once
// A loopback HTTP/1.1 server standing in for a webhook receiver or any other service this
// server calls out to. It counts the connections it accepts, keeps the request heads it read,
// and answers every request with one canned answer, or stalls: reads the request and then
// sends nothing until it is destroyed (or for ten seconds). It serves one connection at a time and
// closes each after its answer. The accessors may be called from any thread.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.hpp"

namespace lf::standins {

struct CannedAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  std::string raw{};   // when set, sent as it is instead of the answer above
  bool stall = false;  // read the request, then answer nothing
};

class HttpStandin {
 public:
  explicit HttpStandin(CannedAnswer answer = {});
  ~HttpStandin();
  HttpStandin(const HttpStandin&) = delete;
  HttpStandin& operator=(const HttpStandin&) = delete;

  uint16_t port() const { return port_; }
  // http://127.0.0.1:PORT followed by the path.
  std::string url(std::string_view path = "/") const;
  int connections() const { return connections_.load(); }
  // The request line and headers of every request read, in order.
  std::vector<std::string> requests() const EXCLUDES(mu_);

 private:
  void serve();
  void handle(int fd);
  // Waits for the socket to be readable; false when the stand-in stops or the wait runs out.
  bool waitReadable(int fd, int timeoutMs) const;

  const CannedAnswer answer_;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};  // a byte on wake_[1] tells the serving thread to end
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  mutable Mutex mu_;
  std::vector<std::string> requests_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace lf::standins
