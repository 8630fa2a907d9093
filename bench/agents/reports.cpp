#include "agents/reports.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <numeric>
#include <random>

#include "agents/wire.hpp"

namespace lf::bench {

namespace {

using Clock = std::chrono::steady_clock;

struct Line {
  int fd = -1;
  bool busy = false;
  Clock::time_point due;
  size_t agent = 0;
  std::string out;  // bytes of the request not yet sent
  std::string in;
};

// A connected socket, waiting for the connect to finish; -1 when it failed.
int connectNow(uint16_t port) {
  int fd = startConnect(port);
  pollfd p{fd, POLLOUT, 0};
  if (fd < 0 || ::poll(&p, 1, 5000) != 1 || connectError(fd) != 0) {
    if (fd >= 0) {
      ::close(fd);
    }
    return -1;
  }
  return fd;
}

class Load {
 public:
  // Lines connect when first needed: the server drops a connection that sends nothing soon
  // after it was opened.
  Load(uint16_t port, size_t connections) : port_(port), lines_(connections) {}
  ~Load() {
    for (Line& l : lines_) {
      if (l.fd >= 0) {
        ::close(l.fd);
      }
    }
  }

  // Sends the agent's request due at `due` on a free line; false when every line is busy.
  bool send(const std::string& request, size_t agent, Clock::time_point due) {
    for (Line& l : lines_) {
      if (!l.busy && l.fd < 0) {
        l.fd = connectNow(port_);
      }
      if (!l.busy && l.fd >= 0) {
        l.busy = true;
        l.due = due;
        l.agent = agent;
        l.out = request;
        flush(l);
        return true;
      }
    }
    return false;
  }

  // Waits up to `limit` for answers and records them.
  void step(std::chrono::milliseconds limit, ReportResults& results) {
    std::vector<pollfd> fds;
    for (Line& l : lines_) {
      short want = static_cast<short>(POLLIN | (l.out.empty() ? 0 : POLLOUT));
      fds.push_back({l.fd, want, 0});
    }
    if (::poll(fds.data(), fds.size(), static_cast<int>(limit.count())) <= 0) {
      return;
    }
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (fds[i].revents & POLLOUT) {
        flush(lines_[i]);
      }
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        receive(lines_[i], results);
      }
    }
  }

  bool idle() const {
    for (const Line& l : lines_) {
      if (l.busy) {
        return false;
      }
    }
    return true;
  }

 private:
  void flush(Line& l) {
    ssize_t n = ::send(l.fd, l.out.data(), l.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      l.out.erase(0, static_cast<size_t>(n));
    }
  }

  void receive(Line& l, ReportResults& results) {
    char buf[16384];
    ssize_t n = ::recv(l.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      }
      ++results.failures;
      ++results.failedBy[0];
      drop(l);
      return;
    }
    l.in.append(buf, static_cast<size_t>(n));
    auto a = parseAnswer(l.in);
    if (!a) {
      return;
    }
    if (a->status != 200) {
      ++results.failures;
      ++results.failedBy[a->status];
    }
    results.latencyMs.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - l.due).count());
    results.dueAt.push_back(l.due);
    results.agent.push_back(l.agent);
    l.in.erase(0, a->length);
    l.busy = false;
  }

  void drop(Line& l) {
    ::close(l.fd);
    l = Line{};
  }

  uint16_t port_;
  std::vector<Line> lines_;
};

}  // namespace

ReportResults postReports(uint16_t port, const std::vector<std::string>& requests,
                          std::chrono::milliseconds period, std::chrono::milliseconds duration,
                          size_t connections) {
  ReportResults results;
  Load load(port, connections);
  auto start = Clock::now();
  auto end = start + duration;
  auto step = std::chrono::duration_cast<std::chrono::nanoseconds>(period) /
              static_cast<int64_t>(requests.size());
  // The agents take their turns in a fixed random order, so edges and sites mix on the
  // schedule as in a real fleet instead of coming in one burst.
  std::vector<size_t> order(requests.size());
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(42));
  std::deque<std::pair<size_t, Clock::time_point>> due;  // due and not yet sent, in order
  size_t next = 0;  // reports scheduled so far, over all periods
  while (Clock::now() < end || !due.empty() || !load.idle()) {
    auto now = Clock::now();
    for (auto at = start + step * static_cast<int64_t>(next); at <= now && at < end;
         at = start + step * static_cast<int64_t>(++next)) {
      due.emplace_back(order[next % requests.size()], at);
    }
    while (!due.empty() &&
           load.send(requests[due.front().first], due.front().first, due.front().second)) {
      due.pop_front();
    }
    load.step(std::chrono::milliseconds(1), results);
  }
  results.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return results;
}

}  // namespace lf::bench
