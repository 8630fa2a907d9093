#pragma once
// A loopback HTTP/1.1 server standing in for a service this server calls out to (a webhook
// receiver, the monitoring server): it serves each connection on a thread of its own, keeps
// every request whole (method, target, headers in the order sent, body) and answers through a
// handler, or stalls: reads the request and answers nothing until it is destroyed. One request
// per connection, at most 64 connections in its life (later ones are closed unread). The
// accessors may be called from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.hpp"

namespace lf::standins {

struct RecordedRequest {
  std::string method;
  std::string target;                                        // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, values trimmed
  std::string body;

  // The first value of the header (name compared without regard to case); empty when absent.
  std::string header(std::string_view name) const;
  bool has(std::string_view name) const;
};

struct Answer {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  bool stall = false;  // hold the connection and answer nothing
};

class RecordingHttp {
 public:
  using Handler = std::function<Answer(const RecordedRequest&)>;

  explicit RecordingHttp(Handler handler);
  ~RecordingHttp();
  RecordingHttp(const RecordingHttp&) = delete;
  RecordingHttp& operator=(const RecordingHttp&) = delete;

  uint16_t port() const { return port_; }
  // http://127.0.0.1:PORT followed by the path.
  std::string url(std::string_view path = "") const;
  // Every request read so far, in the order their reading ended.
  std::vector<RecordedRequest> requests() const EXCLUDES(mu_);
  int connections() const { return connections_.load(); }

 private:
  void serve();
  void handle(int fd);

  Handler handler_;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};  // closing wake_[1] tells every thread to end
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  mutable Mutex mu_;
  std::vector<RecordedRequest> requests_ GUARDED_BY(mu_);
  std::vector<std::thread> workers_ GUARDED_BY(mu_);
  std::thread thread_;
};

// A webhook receiver: the same answer to every request.
inline RecordingHttp::Handler always(Answer answer) {
  return [answer = std::move(answer)](const RecordedRequest&) { return answer; };
}

}  // namespace lf::standins
