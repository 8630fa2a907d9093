// The long-poll wait against the real HTTP server: immediate answers, wake-ups on a change,
// the time-out, clients that go away, pipelining behind a parked poll, and many waiters.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/fixtures.hpp"
#include "api/harness.hpp"
#include "server/http/reply.hpp"

namespace lf::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the test poll route answers: the `since` it was asked with, the version when it
// answered, and whether a change was seen.
struct PollAnswer {
  int64_t Since = 0;
  int64_t Version = 0;
  bool Changed = false;
};

constexpr auto fieldsOf(const PollAnswer*) {
  return std::tuple{json::field("since", &PollAnswer::Since),
                    json::field("version", &PollAnswer::Version),
                    json::field("changed", &PollAnswer::Changed)};
}

int64_t sinceOf(const http::Request& req) {
  std::string text = req.queryValue("since");
  int64_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// GET /poll?since=N waits like an agent's configuration poll; POST /bump announces a change.
// `finished` counts the poll answers the server produced.
RouteTable pollRoutes(std::shared_ptr<std::atomic<int>> finished) {
  return [finished](Server& s) {
    auto poll = [&s, finished](http::Request& req, http::Response& res) {
      std::lock_guard lock(s.mu);
      int64_t since = sinceOf(req);
      // Like an agent's poll, the continuation takes mu to build its answer: it must never run
      // while the handler still holds it, or an immediate answer would deadlock.
      s.wait(res, since, [&s, finished, since](http::Response& r, bool changed) {
        PollAnswer a{since, 0, changed};
        {
          std::lock_guard later(s.mu);
          a.Version = s.st.Version;
        }
        ++*finished;
        writeJSON(r, 200, a);
      });
    };
    auto bump = [&s](http::Request&, http::Response& res) {
      std::lock_guard lock(s.mu);
      ASSERT_TRUE(s.bump());
      writeJSON(res, 200, PollAnswer{0, s.st.Version, true});
    };
    // GET /pause answers after 300 ms, through a parked response of its own length.
    auto pause = [&s](http::Request&, http::Response& res) {
      s.delayReply(res, 300ms, [](http::Response& r) { writeJSON(r, 200, PollAnswer{}); });
    };
    return std::vector<ApiRoute>{{"GET", "/poll", asPublic(poll)},
                                 {"POST", "/bump", asPublic(bump)},
                                 {"GET", "/pause", asPublic(pause)}};
  };
}

Options pollOptions(std::chrono::milliseconds wait) {
  Options o = TestServer::testOptions();
  o.PollWait = wait;
  return o;
}

PollAnswer answerOf(const std::string& body) {
  PollAnswer a;
  EXPECT_TRUE(json::decode(body, a)) << body;
  return a;
}

PollAnswer poll(TestServer& ts, int64_t since) {
  Reply r = ts.call("GET", "/poll?since=" + std::to_string(since));
  EXPECT_EQ(r.status, 200);
  return answerOf(r.body);
}

int64_t currentVersion(TestServer& ts) { return poll(ts, -1).Version; }

struct RawReply {
  int status = 0;
  std::string body;
};

// A plain TCP connection, so a test controls exactly what is sent and when it closes.
class RawConn {
 public:
  explicit RawConn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};  // a broken server fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConn() { close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }
  // True once the server closed the connection (as opposed to a read timing out).
  bool eof() const { return eof_; }
  bool send(std::string_view data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  void close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  // Reads one response with a Content-Length body; anything after it stays buffered.
  std::optional<RawReply> read() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) {
        return std::nullopt;
      }
    }
    std::string head = buf_.substr(0, end);
    RawReply reply;
    if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) {
      return std::nullopt;
    }
    reply.status = std::stoi(head.substr(9, 3));
    size_t length = 0;
    for (char& c : head) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::stoul(head.substr(at + 17));
    }
    while (buf_.size() < end + 4 + length) {
      if (!fill()) {
        return std::nullopt;
      }
    }
    reply.body = buf_.substr(end + 4, length);
    buf_.erase(0, end + 4 + length);
    return reply;
  }

 private:
  bool fill() {
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    eof_ = n == 0;
    if (n <= 0) {
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buf_;
};

std::string pollRequest(int64_t since) {
  return "GET /poll?since=" + std::to_string(since) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

TEST(LongPoll, SinceBelowTheVersionAnswersAtOnce) {
  auto finished = std::make_shared<std::atomic<int>>(0);
  TestServer ts(pollOptions(20s), pollRoutes(finished));
  ASSERT_EQ(ts.call("POST", "/bump").status, 200);
  int64_t v = currentVersion(ts);
  ASSERT_GE(v, 1);
  // Without any change in flight, changed=true can only come from the immediate answer; a
  // parked poll would wait the full 20 seconds and then answer false.
  for (int64_t since : {int64_t{-1}, int64_t{0}, v - 1}) {
    PollAnswer a = poll(ts, since);
    EXPECT_TRUE(a.Changed) << since;
    EXPECT_EQ(a.Version, v) << since;
    EXPECT_EQ(a.Since, since);
  }
  EXPECT_EQ(ts.server().hub().parked(), 0u);
}

TEST(LongPoll, OneChangeWakesEveryWaiterOnTheVersion) {
  for (size_t waiters : {size_t{1}, size_t{2}, size_t{5}}) {
    auto finished = std::make_shared<std::atomic<int>>(0);
    TestServer ts(pollOptions(20s), pollRoutes(finished));
    int64_t v = currentVersion(ts);
    std::vector<PollAnswer> answers(waiters);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < waiters; ++i) {
      threads.emplace_back([&, i] { answers[i] = poll(ts, v); });
    }
    ASSERT_TRUE(parkedReaches(ts, waiters)) << waiters;
    PollAnswer bumped = answerOf(ts.call("POST", "/bump").body);
    EXPECT_EQ(bumped.Version, v + 1);
    for (auto& t : threads) {
      t.join();
    }
    for (const PollAnswer& a : answers) {
      // changed=true before the 20-second time-out: only the wake-up explains it.
      EXPECT_TRUE(a.Changed) << waiters;
      EXPECT_EQ(a.Version, v + 1) << waiters;
    }
    EXPECT_EQ(ts.server().hub().parked(), 0u);
  }
}

TEST(LongPoll, WithoutAChangeItAnswersFalseAfterTheWait) {
  constexpr auto kWait = 1500ms;
  auto finished = std::make_shared<std::atomic<int>>(0);
  TestServer ts(pollOptions(kWait), pollRoutes(finished));
  int64_t v = currentVersion(ts);
  auto start = Clock::now();
  PollAnswer a = poll(ts, v);
  auto took = Clock::now() - start;
  EXPECT_FALSE(a.Changed);
  EXPECT_EQ(a.Version, v);
  EXPECT_GE(took, kWait - 50ms);
  EXPECT_EQ(ts.server().hub().parked(), 0u);
}

TEST(LongPoll, AWaiterWhoseClientWentAwayIsDropped) {
  // The wait is long, so only noticing the closed socket can empty the waiter list in time.
  auto finished = std::make_shared<std::atomic<int>>(0);
  TestServer ts(pollOptions(20s), pollRoutes(finished));
  int64_t v = currentVersion(ts);
  int answeredBefore = finished->load();
  RawConn conn(ts.port());
  ASSERT_TRUE(conn.connected());
  ASSERT_TRUE(conn.send(pollRequest(v)));
  ASSERT_TRUE(parkedReaches(ts, 1));
  conn.close();
  EXPECT_TRUE(waitUntil([&] { return ts.server().hub().parked() == 0; }, 10s));
  // The dropped poll is never answered, not even by a later change.
  ASSERT_EQ(ts.call("POST", "/bump").status, 200);
  EXPECT_EQ(currentVersion(ts), v + 1);
  EXPECT_EQ(finished->load(), answeredBefore + 1);  // only the version read above
}

TEST(LongPoll, ARequestPipelinedBehindAParkedPollIsAnsweredAfterIt) {
  // Both requests in one write, or the second arriving while the first is parked.
  for (bool oneWrite : {true, false}) {
    auto finished = std::make_shared<std::atomic<int>>(0);
    TestServer ts(pollOptions(20s), pollRoutes(finished));
    int64_t v = currentVersion(ts);
    RawConn conn(ts.port());
    ASSERT_TRUE(conn.connected());
    if (oneWrite) {
      ASSERT_TRUE(conn.send(pollRequest(v) + pollRequest(-1)));
      ASSERT_TRUE(parkedReaches(ts, 1));
    } else {
      ASSERT_TRUE(conn.send(pollRequest(v)));
      ASSERT_TRUE(parkedReaches(ts, 1));
      ASSERT_TRUE(conn.send(pollRequest(-1)));
      // The second request makes the socket readable; the poll must stay parked.
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(ts.server().hub().parked(), 1u) << oneWrite;
    }
    ASSERT_EQ(ts.call("POST", "/bump").status, 200);
    auto first = conn.read();
    auto second = conn.read();
    ASSERT_TRUE(first && second) << oneWrite;
    PollAnswer a = answerOf(first->body), b = answerOf(second->body);
    EXPECT_EQ(a.Since, v) << oneWrite;
    EXPECT_TRUE(a.Changed) << oneWrite;
    EXPECT_EQ(a.Version, v + 1) << oneWrite;
    EXPECT_EQ(b.Since, -1) << oneWrite;
    EXPECT_EQ(b.Version, v + 1) << oneWrite;
  }
}

TEST(LongPoll, StoppingTheServerClosesParkedPolls) {
  auto finished = std::make_shared<std::atomic<int>>(0);
  TestServer ts(pollOptions(20s), pollRoutes(finished));
  int64_t v = currentVersion(ts);
  RawConn conn(ts.port());
  ASSERT_TRUE(conn.connected());
  ASSERT_TRUE(conn.send(pollRequest(v)));
  ASSERT_TRUE(parkedReaches(ts, 1));
  ts.stop();
  EXPECT_FALSE(conn.read());
  EXPECT_TRUE(conn.eof());
}

// Parked responses of different lengths share their I/O thread's deadlines: a short one parked
// behind long ones ends at its own time, and the long ones still wake on a change.
TEST(LongPoll, AShortParkBehindLongOnesEndsAtItsOwnTime) {
  constexpr size_t kLong = 16;
  auto finished = std::make_shared<std::atomic<int>>(0);
  TestServer ts(pollOptions(20s), pollRoutes(finished));
  int64_t v = currentVersion(ts);
  std::vector<std::unique_ptr<RawConn>> conns;
  for (size_t i = 0; i < kLong; ++i) {
    conns.push_back(std::make_unique<RawConn>(ts.port()));
    ASSERT_TRUE(conns.back()->send(pollRequest(v))) << i;
  }
  ASSERT_TRUE(parkedReaches(ts, kLong));
  for (size_t i = 0; i < kLong; ++i) {  // connections are spread over the I/O threads in turn
    auto start = Clock::now();
    EXPECT_EQ(ts.call("GET", "/pause").status, 200);
    auto took = Clock::now() - start;
    EXPECT_GE(took, 250ms) << i;
    EXPECT_LT(took, 5s) << i;
  }
  EXPECT_EQ(ts.server().hub().parked(), kLong);
  ASSERT_EQ(ts.call("POST", "/bump").status, 200);
  for (auto& c : conns) {
    auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_TRUE(answerOf(r->body).Changed);
  }
}

TEST(LongPoll, ManyWaitersOnManyConnectionsAllWakeOnEachChange) {
  constexpr size_t kWaiters = 400;  // enough that one I/O thread ends their waits in several turns
  auto finished = std::make_shared<std::atomic<int>>(0);
  TestServer ts(pollOptions(20s), pollRoutes(finished));
  int64_t v = currentVersion(ts);
  uint16_t port = ts.port();
  std::vector<std::unique_ptr<RawConn>> conns;
  for (size_t i = 0; i < kWaiters; ++i) {
    conns.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(conns.back()->connected()) << i;
    ASSERT_TRUE(conns.back()->send(pollRequest(v))) << i;
  }
  // Twice: a connection answered while the rest of a change's waiters are still being woken
  // reads its next poll once they are, and that poll parks and wakes like the first.
  for (int64_t round = 1; round <= 2; ++round) {
    ASSERT_TRUE(parkedReaches(ts, kWaiters)) << round;
    ASSERT_EQ(ts.call("POST", "/bump").status, 200);
    size_t woken = 0;
    for (auto& c : conns) {
      auto r = c->read();
      if (r && r->status == 200) {
        PollAnswer a = answerOf(r->body);
        woken += (a.Changed && a.Version == v + round) ? 1 : 0;
      }
      ASSERT_TRUE(c->send(pollRequest(v + round)));
    }
    EXPECT_EQ(woken, kWaiters) << round;
  }
  ASSERT_TRUE(parkedReaches(ts, kWaiters));
  conns.clear();
  EXPECT_TRUE(waitUntil([&] { return ts.server().hub().parked() == 0; }, 10s));
}

// Changes in a burst, pipelined on one connection: the first goes out at once, those made
// while a wake-up is out are folded into fewer ones, the last with the newest version, and no
// poll is answered once per change.
TEST(LongPoll, ChangesMadeWhileAWakeUpIsOutAreFoldedIntoTheNextWithTheNewestVersion) {
  constexpr size_t kWaiters = 200;
  constexpr int64_t kChanges = 20;
  auto finished = std::make_shared<std::atomic<int>>(0);
  TestServer ts(pollOptions(20s), pollRoutes(finished));
  int64_t v = currentVersion(ts);
  std::vector<std::unique_ptr<RawConn>> conns;
  for (size_t i = 0; i < kWaiters; ++i) {
    conns.push_back(std::make_unique<RawConn>(ts.port()));
    ASSERT_TRUE(conns.back()->send(pollRequest(v))) << i;
  }
  ASSERT_TRUE(parkedReaches(ts, kWaiters));
  uint64_t wakeUpsBefore = ts.server().hub().wakeUps();
  RawConn changes(ts.port());
  std::string burst;
  for (int64_t i = 0; i < kChanges; ++i) {
    burst += "POST /bump HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  }
  ASSERT_TRUE(changes.send(burst));
  size_t newest = 0;
  int most = 0;  // answers one poll got
  for (auto& c : conns) {
    int answers = 0;
    int64_t seen = v;
    while (seen < v + kChanges && answers < kChanges) {
      auto r = c->read();
      ASSERT_TRUE(r && r->status == 200);
      seen = answerOf(r->body).Version;
      ++answers;
      ASSERT_TRUE(c->send(pollRequest(seen)));
    }
    most = std::max(most, answers);
    newest += seen == v + kChanges ? 1 : 0;
  }
  uint64_t wakeUps = ts.server().hub().wakeUps() - wakeUpsBefore;
  EXPECT_EQ(newest, kWaiters);
  EXPECT_LE(wakeUps, static_cast<uint64_t>(kChanges / 2)) << "changes were not folded";
  EXPECT_LE(most, static_cast<int>(wakeUps));
}

}  // namespace
}  // namespace lf::test
