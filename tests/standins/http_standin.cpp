/*
 * Serves one canned answer on a loopback port from a single thread, one connection after another.
 * Each connection carries one request: handle() reads it, records its head, then answers or
 * stalls, and serve() closes it. Every wait also watches the wake pipe, which the destructor
 * writes to, so the thread can be ended at any of them. The recorded heads are shared with callers
 * under mu_.
 */
#include "standins/http_standin.hpp"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "standins/loopback_listener.hpp"

namespace lf::standins {

namespace {

constexpr size_t kMaxHead = 64 << 10;
constexpr size_t kMaxBody = 1 << 20;
// Limits each wait for more data, not the whole request.
constexpr int kReadWaitMs = 5000;
// A stalling answer ends here at the latest, so a client without a time-out fails its test
// instead of hanging it.
constexpr int kStallMs = 10000;

std::string answerText(const CannedAnswer& a) {
  // A raw answer goes out byte for byte, with no status line or length added.
  if (!a.raw.empty()) {
    return a.raw;
  }
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " Canned\r\n";
  for (const auto& [name, value] : a.headers) {
    out += name + ": " + value + "\r\n";
  }
  out += "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n";
  return out + a.body;
}

// The value of Content-Length in a request head, 0 when absent or unreadable.
size_t contentLength(const std::string& head) {
  // Starts at the first line break, so the request line itself is not examined.
  for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
    // The name with its colon is 15 characters long. strtoul skips the blanks after it and gives 0
    // when no number follows.
    if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0) {
      return std::strtoul(line.c_str() + 15, nullptr, 10);
    }
  }
  return 0;
}

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the client into an error instead of a SIGPIPE that would end the process.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

HttpStandin::HttpStandin(CannedAnswer answer) : answer_(std::move(answer)) {
  LoopbackListener l = listenOnLoopback(16, "http stand-in");
  listenFd_ = l.fd;
  port_ = l.port;
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    // The destructor does not run when the constructor throws, so the listener is closed here. The
    // pipe must exist before the thread starts, since the thread's first wait uses it.
    close(listenFd_);
    throw std::runtime_error("http stand-in: cannot make its wake pipe");
  }
  thread_ = std::thread([this] { serve(); });
}

HttpStandin::~HttpStandin() {
  // The byte is never read, so the pipe stays readable and each later wait ends too. The
  // descriptors are closed only after the join, as the thread polls them until then.
  char byte = 1;
  (void)!write(wake_[1], &byte, 1);
  thread_.join();
  close(listenFd_);
  close(wake_[0]);
  close(wake_[1]);
}

std::string HttpStandin::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> HttpStandin::requests() const {
  MutexLock lock(mu_);
  return requests_;
}

bool HttpStandin::waitReadable(int fd, int timeoutMs) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  // The wake pipe wins even when fd is ready as well. A hang-up or error counts as readable, so
  // that the following recv() or accept4() reports it.
  return poll(fds, 2, timeoutMs) > 0 && (fds[1].revents & POLLIN) == 0 &&
         (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

void HttpStandin::serve() {
  while (waitReadable(listenFd_, -1)) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    ++connections_;
    handle(fd);
    close(fd);
  }
}

void HttpStandin::handle(int fd) {
  std::string data;
  char buf[4096];
  size_t headEnd = std::string::npos;
  size_t wanted = kMaxHead;  // the whole request, once its head is in
  while (data.size() < wanted) {
    if (!waitReadable(fd, kReadWaitMs)) {
      return;
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      return;
    }
    data.append(buf, static_cast<size_t>(n));
    // Searches all data so far, so a blank line split between two reads is still found.
    if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
      // With the head ending at 100 and a Content-Length of 20, the loop reads until it has 124
      // bytes.
      wanted = headEnd + 4 + std::min(contentLength(data.substr(0, headEnd + 2)), kMaxBody);
    }
  }
  if (headEnd == std::string::npos) {
    return;
  }
  {
    // Recorded before answering, so a client that has its answer finds its request in requests().
    // The body is not kept.
    MutexLock lock(mu_);
    requests_.push_back(data.substr(0, headEnd));
  }
  if (answer_.stall) {
    // Waits on the wake pipe alone, then returns without sending anything.
    pollfd stop{wake_[0], POLLIN, 0};
    poll(&stop, 1, kStallMs);
    return;
  }
  sendAll(fd, answerText(answer_));
}

}  // namespace lf::standins
