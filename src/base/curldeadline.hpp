#pragma once
// A hard end for one libcurl transfer: every socket the transfer opens through it is shut down
// once the time limit has passed, so the transfer ends then whatever libcurl is waiting for
// (its own limits leave out, for example, the wait for the answer to a closing command). One
// per transfer, on the thread that runs it; a watch thread lives as long as the object.

#include <curl/curl.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/mutex.hpp"

namespace lf {

class CurlDeadline {
 public:
  // Starts counting now.
  explicit CurlDeadline(std::chrono::milliseconds limit);
  ~CurlDeadline();
  CurlDeadline(const CurlDeadline&) = delete;
  CurlDeadline& operator=(const CurlDeadline&) = delete;

  // Makes the handle open and close its sockets through this object.
  void install(CURL* curl);
  // Whether the limit was reached before the object went away.
  bool expired() EXCLUDES(mu_);

 private:
  static curl_socket_t open(void* self, curlsocktype purpose, curl_sockaddr* addr);
  static int close(void* self, curl_socket_t fd);
  void watch(std::chrono::milliseconds limit) EXCLUDES(mu_);

  Mutex mu_;
  CondVar cv_;
  std::vector<curl_socket_t> open_ GUARDED_BY(mu_);
  bool done_ GUARDED_BY(mu_) = false;
  bool expired_ GUARDED_BY(mu_) = false;
  std::thread watcher_;
};

}  // namespace lf
