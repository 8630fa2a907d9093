/*
 * Ends a transfer by shutting down its sockets from a second thread. install routes libcurl's
 * socket handling through open and close, which keep open_ in step with the live descriptors.
 * watch sleeps until the destructor sets done_ or the limit passes, and in the second case shuts
 * down what is listed. libcurl holds a plain pointer to this object, so it must outlive the
 * handle's use of the callbacks.
 */
#include "base/curldeadline.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace lf {

// watcher_ is declared last, so the mutex, the list and the flags exist before the thread starts
// to use them.
CurlDeadline::CurlDeadline(std::chrono::milliseconds limit)
    : watcher_([this, limit] { watch(limit); }) {}

CurlDeadline::~CurlDeadline() {
  {
    MutexLock lock(mu_);
    done_ = true;
  }
  cv_.notifyAll();
  watcher_.join();
}

void CurlDeadline::install(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &CurlDeadline::open);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &CurlDeadline::close);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, this);
}

bool CurlDeadline::expired() {
  MutexLock lock(mu_);
  return expired_;
}

curl_socket_t CurlDeadline::open(void* self, curlsocktype, curl_sockaddr* addr) {
  auto* d = static_cast<CurlDeadline*>(self);
  MutexLock lock(d->mu_);
  // After expiry the watch has gone through open_ once and ended, so a socket opened now would
  // never be shut down.
  if (d->expired_) {
    return CURL_SOCKET_BAD;
  }
  curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd != CURL_SOCKET_BAD) {
    d->open_.push_back(fd);
  }
  return fd;
}

int CurlDeadline::close(void* self, curl_socket_t fd) {
  auto* d = static_cast<CurlDeadline*>(self);
  // Under the lock, so the watch never shuts down a number the system has handed out again.
  MutexLock lock(d->mu_);
  std::erase(d->open_, fd);
  return ::close(fd);
}

void CurlDeadline::watch(std::chrono::milliseconds limit) {
  MutexLock lock(mu_);
  if (cv_.waitFor(mu_, limit, [this]() REQUIRES(mu_) { return done_; })) {
    return;
  }
  expired_ = true;
  for (curl_socket_t fd : open_) {
    ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace lf
