/*
 * Accepts connections on one thread and hands each to a worker, which reads one request, asks the
 * handler for an answer, records the request and sends the answer. The request list and the worker
 * list share a mutex, which is not held while the handler runs. Every wait also polls the wake
 * pipe, so closing its write end releases the serving thread and all workers, including stalled
 * ones.
 */
#include "standins/recording_http.hpp"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "standins/loopback_listener.hpp"

namespace lf::standins {

namespace {

constexpr size_t kMaxHead = 64 << 10;
constexpr size_t kMaxBody = 1 << 20;
// Limits each wait for more bytes, not the whole request; the time starts again after every read.
constexpr int kReadWaitMs = 5000;
constexpr int kMaxConnections = 64;

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// The request line and header lines of a head without its final blank line.
bool parseHead(std::string_view head, RecordedRequest& r) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  // Fewer than two spaces means no valid request line. In "GET /a HTTP/1.1" the spaces are at 3
  // and 6, so the target is the two characters from 4.
  if (sp1 == std::string_view::npos || sp2 == sp1) {
    return false;
  }
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  while (eol != std::string_view::npos) {
    size_t from = eol + 2;
    eol = head.find("\r\n", from);
    // The last line has no line end after it, so npos as the length takes the rest. Lines without
    // a colon are skipped.
    std::string_view h = head.substr(from, eol == std::string_view::npos ? eol : eol - from);
    size_t colon = h.find(':');
    if (colon != std::string_view::npos) {
      r.headers.emplace_back(std::string(h.substr(0, colon)), trim(h.substr(colon + 1)));
    }
  }
  return true;
}

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL keeps a peer that has gone
    // away from ending the process with SIGPIPE.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string answerText(const Answer& a) {
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + a.reason + "\r\n";
  for (const auto& [name, value] : a.headers) {
    out += name + ": " + value + "\r\n";
  }
  out += "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n";
  return out + a.body;
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // The lengths are compared first, as strncasecmp alone would also accept a longer name for
    // which this one is a prefix.
    if (n.size() == name.size() && strncasecmp(n.c_str(), name.data(), n.size()) == 0) {
      return v;
    }
  }
  return "";
}

// Tells a header sent with an empty value from one that is absent, which header() cannot.
bool RecordedRequest::has(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && strncasecmp(n.c_str(), name.data(), n.size()) == 0) {
      return true;
    }
  }
  return false;
}

RecordingHttp::RecordingHttp(Handler handler) : handler_(std::move(handler)) {
  LoopbackListener l = listenOnLoopback(64, "recording stand-in");
  listenFd_ = l.fd;
  port_ = l.port;
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    // The destructor does not run when a constructor throws, so the socket is closed here.
    close(listenFd_);
    throw std::runtime_error("recording stand-in: cannot make its wake pipe");
  }
  // Started last, because the thread uses the descriptors set above.
  thread_ = std::thread([this] { serve(); });
}

RecordingHttp::~RecordingHttp() {
  close(wake_[1]);  // every poll on wake_[0] now sees the end
  // The serving thread is joined first, so no worker can be added after the list is taken.
  thread_.join();
  std::vector<std::thread> workers;
  {
    MutexLock lock(mu_);
    // Moved out so that the joins happen without the lock; a worker needs it to record its
    // request, and holding it here would deadlock.
    workers.swap(workers_);
  }
  for (auto& t : workers) {
    t.join();
  }
  close(listenFd_);
  close(wake_[0]);
}

std::string RecordingHttp::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<RecordedRequest> RecordingHttp::requests() const {
  MutexLock lock(mu_);
  return requests_;
}

void RecordingHttp::serve() {
  while (true) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) <= 0 || fds[1].revents != 0) {
      return;
    }
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    // Connections over the limit are counted too, then closed.
    if (++connections_ > kMaxConnections) {
      close(fd);
      continue;
    }
    MutexLock lock(mu_);
    workers_.emplace_back([this, fd] {
      handle(fd);
      close(fd);
    });
  }
}

void RecordingHttp::handle(int fd) {
  std::string data;
  char buf[4096];
  size_t headEnd = std::string::npos;
  // Until the head is complete, its size limit bounds the reading; afterwards this is the full
  // size of the request.
  size_t wanted = kMaxHead;
  while (data.size() < wanted) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, kReadWaitMs) <= 0 || fds[1].revents != 0) {
      return;
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      break;
    }
    data.append(buf, static_cast<size_t>(n));
    if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
      RecordedRequest probe;
      parseHead(std::string_view(data).substr(0, headEnd), probe);
      size_t length = std::strtoul(probe.header("Content-Length").c_str(), nullptr, 10);
      // headEnd is where the blank line's four bytes begin. A head ending at 40 with a
      // Content-Length of 10 needs 54 bytes. A missing length counts as 0.
      wanted = headEnd + 4 + std::min(length, kMaxBody);
    }
  }
  RecordedRequest r;
  if (headEnd == std::string::npos || !parseHead(std::string_view(data).substr(0, headEnd), r)) {
    return;
  }
  r.body = data.substr(headEnd + 4);
  // Workers may run the handler at the same time, so a handler with state needs its own locking.
  Answer a = handler_(r);
  {
    MutexLock lock(mu_);
    // Recorded before the answer is sent, so a client that has its answer finds its request in the
    // list.
    requests_.push_back(std::move(r));
  }
  if (a.stall) {
    pollfd stop{wake_[0], POLLIN, 0};
    poll(&stop, 1, -1);
    return;
  }
  sendAll(fd, answerText(a));
}

}  // namespace lf::standins
