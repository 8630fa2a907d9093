/*
 * Keeps one long-poll per agent open over raw sockets from a few threads, and times when each
 * agent receives an awaited version. The agents are dealt out to shards, and each shard's thread
 * takes its own connections through connect, request, answer and next request with epoll. The
 * controlling thread steers them by admitting agents, setting a target version and asking them to
 * stop. A target must be set before the change it times, and its generation number keeps one
 * measurement apart from the next.
 */
#include "agents/polls.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <deque>

#include "agents/wire.hpp"

namespace lf::bench {

namespace {

// Connects in flight per thread: enough to open thousands a second without flooding the
// listener's backlog.
constexpr size_t kConnectsInFlight = 64;

int64_t nanosOf(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The version outlives the socket, so a poll sent after a reconnect carries on from the last
// document received.
struct PollFleet::Conn {
  size_t agent = 0;
  int fd = -1;
  bool connecting = false;
  bool waiting = false;  // a poll is out
  bool dead = false;     // refused for good: not polled again
  bool hasDocument = false;
  int64_t version = 0;
  std::string in;
  // Read by the controlling thread while the shard runs.
  std::atomic<uint64_t> timedGeneration{0};
  std::atomic<double> delayMs{0};
};

struct PollFleet::Shard {
  PollFleet& fleet;
  int epoll = -1;
  // Sized once and never grown: epoll events carry indexes into it, and lose and handle work out
  // an index from an element's address.
  std::vector<Conn> conns;
  std::deque<size_t> toConnect;
  size_t connecting = 0;

  Shard(PollFleet& f, const std::vector<size_t>& agents)
      : fleet(f), epoll(epoll_create1(EPOLL_CLOEXEC)), conns(agents.size()) {
    for (size_t i = 0; i < agents.size(); ++i) {
      conns[i].agent = agents[i];
      toConnect.push_back(i);
    }
  }
  ~Shard() {
    for (Conn& c : conns) {
      if (c.fd >= 0) {
        ::close(c.fd);
      }
    }
    ::close(epoll);
  }

  void run() {
    std::vector<epoll_event> events(256);
    while (!fleet.stopping_.load()) {
      openMore();
      // The 20 ms limit lets an idle thread notice a stop or newly admitted agents without any
      // socket event.
      int n = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 20);
      for (int i = 0; i < n; ++i) {
        handle(conns[events[i].data.u64], events[i].events);
      }
    }
  }

  void openMore() {
    // The queue is in agent order, so the admitted ones are at its front.
    while (connecting < kConnectsInFlight && !toConnect.empty() &&
           conns[toConnect.front()].agent < fleet.admitted_.load()) {
      size_t i = toConnect.front();
      toConnect.pop_front();
      Conn& c = conns[i];
      c.fd = startConnect(fleet.port_);
      if (c.fd < 0) {
        ++fleet.failures_;
        // Goes back to the front and waits for the next turn of run, so a failing connect does not
        // spin here.
        toConnect.push_front(i);
        return;
      }
      c.connecting = true;
      ++connecting;
      // A connecting socket becomes writable when the attempt ends, well or badly; handle then
      // asks which and switches to waiting for input.
      epoll_event ev{EPOLLOUT, {.u64 = i}};
      epoll_ctl(epoll, EPOLL_CTL_ADD, c.fd, &ev);
    }
  }

  void handle(Conn& c, uint32_t events) {
    if (c.connecting) {
      c.connecting = false;
      --connecting;
      if (connectError(c.fd) != 0) {
        lose(c);
        return;
      }
      epoll_event ev{EPOLLIN, {.u64 = static_cast<uint64_t>(&c - conns.data())}};
      epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &ev);
      poll(c);
      return;
    }
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
      receive(c);
    }
  }

  void poll(Conn& c) {
    std::string req =
        getRequest(fleet.agents_[c.agent].configPath, fleet.agents_[c.agent].token, c.version);
    if (::send(c.fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      lose(c);
      return;
    }
    c.waiting = true;
    ++fleet.waiting_;
  }

  // Drops the connection and opens it again (a lost poll is sent again with the same version).
  void lose(Conn& c) {
    ++fleet.failures_;
    close(c);
    if (!c.dead) {
      // The front, because this agent was already admitted: behind agents still held back it would
      // not be reached.
      toConnect.push_front(static_cast<size_t>(&c - conns.data()));
    }
  }

  void close(Conn& c) {
    if (c.waiting) {
      c.waiting = false;
      --fleet.waiting_;
    }
    ::close(c.fd);
    c.fd = -1;
    // Half an answer left over would otherwise be read as the start of the next connection's first
    // one.
    c.in.clear();
  }

  void receive(Conn& c) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.in.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      }
      lose(c);
      return;
    }
    while (c.fd >= 0) {
      auto a = parseAnswer(c.in);
      if (!a) {
        return;
      }
      int status = a->status;
      int64_t version = status == 200 ? versionOf(a->body) : -1;
      // Cut out before answered runs, since that may lose the connection, which clears the buffer
      // and sets fd to -1 and so ends this loop.
      c.in.erase(0, a->length);
      answered(c, status, version);
    }
  }

  void answered(Conn& c, int status, int64_t version) {
    c.waiting = false;
    --fleet.waiting_;
    if (status == 204) {
      ++fleet.unchanged_;
      poll(c);
      return;
    }
    if (status != 200 || version < 0) {
      c.dead = true;
      lose(c);
      return;
    }
    ++fleet.documents_;
    c.version = version;
    // Raises the shared maximum without a lock: a failed exchange reloads seen, so if two threads
    // bring 8 and 9, the result is 9 in either order.
    for (int64_t seen = fleet.highest_.load(); seen < version;) {
      fleet.highest_.compare_exchange_weak(seen, version);
    }
    if (!c.hasDocument) {
      c.hasDocument = true;
      ++fleet.ready_;
    }
    timeWake(c, version);
    poll(c);
  }

  void timeWake(Conn& c, int64_t version) {
    uint64_t gen = fleet.generation_.load(std::memory_order_acquire);
    // Skips when nothing is being timed, when this agent already has its time for this generation,
    // or when the document is older than the target.
    if (gen == 0 || c.timedGeneration == gen || version < fleet.target_.load()) {
      return;
    }
    c.delayMs.store(static_cast<double>(nanosOf(Clock::now()) - fleet.sinceNs_.load()) / 1e6);
    // Set after the delay, because delaysMs takes a delay as valid once the generation matches.
    c.timedGeneration.store(gen);
    fleet.reached_.fetch_add(1, std::memory_order_release);
  }
};

PollFleet::PollFleet(uint16_t port, std::vector<PollingAgent> agents, size_t threads)
    : port_(port), agents_(std::move(agents)) {
  std::vector<std::vector<size_t>> split(threads);
  for (size_t i = 0; i < agents_.size(); ++i) {
    // With 4 threads, shard 0 gets agents 0, 4, 8 and so on; the ascending order is what openMore
    // relies on.
    split[i % threads].push_back(i);
  }
  for (auto& part : split) {
    shards_.push_back(std::make_unique<Shard>(*this, part));
  }
}

PollFleet::~PollFleet() { stop(); }

void PollFleet::start() {
  for (auto& s : shards_) {
    threads_.emplace_back([shard = s.get()] { shard->run(); });
  }
}

void PollFleet::stop() {
  // A second call finds no threads left, so the destructor may follow an explicit stop.
  stopping_.store(true);
  for (auto& t : threads_) {
    t.join();
  }
  threads_.clear();
}

void PollFleet::expect(int64_t version, Clock::time_point since) {
  reached_.store(0);
  target_.store(version);
  sinceNs_.store(nanosOf(since));
  // Raised last, with release order, so a thread that sees the new number also sees its target and
  // start time.
  generation_.fetch_add(1, std::memory_order_release);
}

std::vector<double> PollFleet::delaysMs() const {
  std::vector<double> out;
  uint64_t gen = generation_.load();
  for (const auto& s : shards_) {
    for (const Conn& c : s->conns) {
      if (c.timedGeneration.load() == gen) {
        out.push_back(c.delayMs.load());
      }
    }
  }
  return out;
}

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  // Nearest rank: for 150 values and p = 0.99, 148.5 rounds up to 149, the element at index 148.
  size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

}  // namespace lf::bench
