// The HTTP server on its own, spoken to over raw sockets as a hostile or careless client would:
// header bounds, time-outs of each phase of a request, the peer address, response headers that
// could break the framing, and the pools that keep one kind of slow work from delaying another.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "api/fixtures.hpp"
#include "api/harness.hpp"
#include "base/crypto.hpp"
#include "base/http/server.hpp"

namespace lf::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Response headers the handler of GET /bad/{n} sets: each could split or end the header.
const std::vector<std::pair<std::string, std::string>> kBadHeaders = {
    {"X-Note", "a\r\nSet-Cookie: evil=1"},
    {"X-Note", "a\nSet-Cookie: evil=1"},
    {"X-Note", std::string("a\0Set-Cookie: evil=1", 20)},
    {"X-Note\r\nSet-Cookie", "evil=1"},
};

constexpr size_t kBigBody = 32u << 20;  // more than the socket buffers of both ends hold

// One server with a route for each behaviour the tests below provoke. The order of the fields
// matters: the constructor calls router() while it initialises server, and the handlers keep this
// and use hub and the two counters, so these must be declared before server. They are then also
// destroyed after it.
struct FrameServer {
  http::WakeHub hub;
  std::atomic<int> slowRunning{0};
  // The highest value slowRunning has reached, kept so that a test can check the limit on parallel
  // hashing after the requests are over.
  std::atomic<int> slowMaxRunning{0};
  http::HttpServer server;
  uint16_t port = 0;

  // Port 0 lets the kernel choose, so tests can run side by side. The port that listen() returns
  // is the one clients must use.
  explicit FrameServer(http::ServerOptions options, std::string_view listen = "127.0.0.1:0")
      : server(router(), hub, options) {
    port = server.listen(listen).value();
    server.start();
  }

  // Runs before server is constructed, so it may only touch the members declared above it. The
  // handlers capture this, which ties them to the lifetime of this FrameServer.
  std::shared_ptr<const http::Router> router() {
    using http::Request, http::Response, http::Work;
    auto ok = [](Request&, Response& res) { res.body = "ok"; };
    auto slow = [this](Request&, Response& res) {
      // Raises the recorded maximum without a lock. A failed compare_exchange_weak reloads seen,
      // so the loop ends once this thread has stored its count or another has stored one at least
      // as high: with now 2 and seen 1 it stores 2, but if a third request has stored 3 meanwhile,
      // seen becomes 3 and nothing is written.
      int now = ++slowRunning;
      int seen = slowMaxRunning;
      while (now > seen && !slowMaxRunning.compare_exchange_weak(seen, now)) {
      }
      // Stands in for the cost of hashing: long enough for requests sent together to overlap if
      // the server lets them.
      std::this_thread::sleep_for(300ms);
      --slowRunning;
      res.body = "hashed";
    };
    std::vector<http::Route> routes = {
        {"POST", "/echo", [](Request& req, Response& res) { res.body = req.body; }},
        {"GET", "/peer", [](Request& req, Response& res) { res.body = req.remoteAddr; }},
        {"GET", "/bad/{n}",
         [](Request& req, Response& res) {
           // The number in the path is an index into kBadHeaders; at() throws for one past its
           // end.
           const auto& [name, value] = kBadHeaders.at(std::stoul(std::string(req.param("n"))));
           res.headers.set(name, value);
           res.body = "sent";
         }},
        {"GET", "/poll",
         [this](Request&, Response& res) {
           // No handler here wakes the hub, so the reply is expected from the 1200 ms limit. That
           // is longer than the 400 ms body and write time-outs of the tests that use this route.
           res.park(http::Parked{&hub, hub.latest(), 1200ms,
                                 [](Response& r, bool) { r.body = "poll over"; }});
         }},
        {"GET", "/throwing-poll",
         [this](Request&, Response& res) {
           // The exception comes from the finishing callback, after the handler itself has
           // returned normally, so it tests a different path from a handler that throws. The 10 ms
           // only keep the test short.
           res.park(http::Parked{&hub, hub.latest(), 10ms, [](Response&, bool) {
                                   throw std::runtime_error("finish failed");
                                 }});
         }},
        {"GET", "/big", [](Request&, Response& res) { res.body.assign(kBigBody, 'b'); }},
        {"POST", "/signin", slow, Work::PublicHashing},
        {"POST", "/signin-paused",
         [this](Request&, Response& res) {
           // UINT64_MAX is a position no later one can exceed, so the pause is meant to last its
           // full 600 ms. The route counts as PublicHashing although its handler returns at once,
           // which separates the end of the handler from the end of the answer.
           res.park(
               http::Parked{&hub, UINT64_MAX, 600ms, [](Response& r, bool) { r.body = "no"; }});
         },
         Work::PublicHashing},
        {"POST", "/password", ok, Work::Hashing},
        {"GET", "/inline", ok},
        {"GET", "/nothing", [](Request&, Response& res) { res.status = 204; }},
    };
    // Puts the status into the body as well, so that a test can tell this reply, "busy 429", from
    // a 429 produced elsewhere, such as the one for too many connections.
    auto busy = [](Request&, Response& res, int status) {
      res.status = status;
      res.body = "busy " + std::to_string(status);
    };
    return std::make_shared<const http::Router>(
        std::move(routes), http::Route{"", "/", [](Request&, Response& res) { res.status = 404; }},
        busy);
  }
};

// Options with the three time-outs a test must choose; a test that needs other limits sets them on
// the result before it constructs the FrameServer.
http::ServerOptions withTimeouts(std::chrono::milliseconds header, std::chrono::milliseconds body,
                                 std::chrono::milliseconds idle) {
  http::ServerOptions o{1, 2, header};
  o.bodyTimeout = body;
  o.idleTimeout = idle;
  return o;
}

// A connection from the loopback address `from` (127.0.0.1 unless told), optionally with a
// small receive buffer.
int connectTo(uint16_t port, const char* from = "127.0.0.1", int receiveBuffer = 0) {
  // The caller owns the returned descriptor and must close it. A failed bind or connect is only
  // recorded, since ASSERT cannot be used in a function that returns a value, and the descriptor
  // is returned all the same.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Bounds each recv at 20 seconds, so a server that never closes makes a test fail instead of
  // hang. Upper bounds on waiting in the tests must stay below this to tell the two apart.
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // Must come before connect, because the receive window the server sees is negotiated in the
  // handshake.
  if (receiveBuffer != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  // Binding before connecting sets the address the server counts this client under. The port stays
  // 0, so the kernel picks a free one.
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &source.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// The port the kernel gave this end, which is the port the server sees as its peer's. It has to be
// asked for while the descriptor is open.
uint16_t localPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

void sendText(int fd, const std::string& text) {
  // MSG_NOSIGNAL turns a send on a connection the server has closed into an error instead of a
  // SIGPIPE that would end the test program. A partial send counts as a failure. ASSERT leaves
  // only this function, so the calling test goes on.
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Everything until the server closes (or the 20-second receive limit passes).
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  // A close gives 0 and a reset or the receive limit gives -1; both end the loop and keep what had
  // arrived. An empty result therefore does not show why reading stopped, which is why the
  // time-out tests also measure how long it took.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// One response with a Content-Length body, leaving the connection open; empty when it closed.
std::string readResponse(int fd) {
  std::string out;
  char c;
  // Reads the header byte by byte so that nothing after the blank line is taken from the socket by
  // accident; the next response on a kept connection may follow.
  while (!out.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) {
    out.push_back(c);
  }
  // A response without this field is returned as its header alone, which is how the interim 100
  // Continue is read.
  size_t at = out.find("Content-Length: ");
  if (at == std::string::npos) {
    return out;
  }
  // 16 is the length of "Content-Length: "; stoul stops at the carriage return after the digits.
  size_t length = std::stoul(out.substr(at + 16));
  std::string body(length, '\0');
  size_t got = 0;
  // Asks for no more than what is missing of this body. If the connection ends early, the part
  // received is returned, so the caller's comparison fails on it.
  for (ssize_t n; got < length && (n = ::recv(fd, body.data() + got, length - got, 0)) > 0;) {
    got += static_cast<size_t>(n);
  }
  return out + body.substr(0, got);
}

// One request on a new connection and everything the server sends until it closes. With
// halfClose the client says it is done sending, so the server need not wait to drain it.
std::string roundTrip(uint16_t port, const std::string& request, bool halfClose = false) {
  // Reads until the connection closes, so the request should be one after which the server closes:
  // one with "Connection: close", a plain HTTP/1.0 one, or one that is refused or timed out.
  // Otherwise this waits for the idle limit or the receive limit.
  int fd = connectTo(port);
  sendText(fd, request);
  if (halfClose) {
    ::shutdown(fd, SHUT_WR);
  }
  std::string got = readAll(fd);
  ::close(fd);
  return got;
}

// A request that must succeed, sent after a refused or failed one to show that the server still
// serves new clients.
const std::string kEchoOK =
    "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

std::string fields(size_t n, std::string_view line) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += line;
  }
  return out;
}

TEST(HttpServer, AnswersAreFramedForTheRequestsVersionAndMethod) {
  FrameServer s(withTimeouts(10s, 60s, 120s));
  struct Case {
    std::string request, answer;
  };
  // Whole answers are compared, so an extra or missing header fails too. HEAD keeps the
  // Content-Length of 2 but has no body, 204 has no Content-Length at all, and HTTP/1.0 closes
  // without saying so.
  const std::vector<Case> cases = {
      {"GET /inline HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
      {"HEAD /inline HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n"},
      {"GET /inline HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"},
      {"GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(roundTrip(s.port, c.request), c.answer) << c.request;
  }

  int fd = connectTo(s.port);
  // The second round on the same descriptor is what proves that an HTTP/1.0 connection was really
  // kept open.
  for (int i = 0; i < 2; ++i) {
    sendText(fd, "GET /inline HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(readResponse(fd),
              "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok");
  }
  ::close(fd);

  fd = connectTo(s.port);
  // The body is held back until the interim answer arrives, as a client that sends Expect does.
  sendText(fd,
           "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  EXPECT_EQ(readResponse(fd), "HTTP/1.1 100 Continue\r\n\r\n");
  sendText(fd, "hi");
  EXPECT_EQ(readResponse(fd), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
  ::close(fd);
}

TEST(HttpServer, AnUnfinishedHeaderIsCutOffAfterTheTimeOut) {
  FrameServer s(withTimeouts(300ms, 60s, 120s));
  int fd = connectTo(s.port);
  // The blank line that ends the header is missing, so the request never becomes complete.
  sendText(fd, "POST /echo HTTP/1.1\r\nHost: x\r\n");
  auto start = Clock::now();
  std::string got = readAll(fd);  // returns when the server closes the connection
  auto waited = Clock::now() - start;
  ::close(fd);
  EXPECT_EQ(got, "");
  // The clock starts after the connection was made and the text sent, when the server's 300 ms may
  // already be running, hence the slack of 50 ms.
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 15s) << "closed by the test's own receive limit, not by the server";
}

TEST(HttpServer, ABodySentSlowlyAfterTheHeaderIsStillRead) {
  FrameServer s(withTimeouts(300ms, 60s, 120s));
  int fd = connectTo(s.port);
  sendText(fd,
           "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nConnection: close\r\n\r\nab");
  // Well past the 300 ms for the header but within the 60 seconds for the body, so the header
  // limit must stop counting once the header is complete.
  std::this_thread::sleep_for(800ms);
  sendText(fd, "cd");
  std::string got = readAll(fd);
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nabcd")) << got;
}

TEST(HttpServer, HeadersOverTheirBoundsGet431AndTheNextClientIsServed) {
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\n";
  // Ends after the zero-size chunk and without the final blank line, so each case can append
  // trailer fields and then close the message.
  const std::string chunked =
      head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n2\r\nok\r\n0\r\n";
  // The two field counts sit on either side of the limit, with Host counted: 1 + 100 = 101 fields
  // are refused, while Host, 97 fillers, Content-Length and Connection make 100 and pass. The
  // cookies of 70,000 and 60,000 bytes do the same for size, less tightly.
  struct Case {
    std::string name;
    std::string request;
    std::string status;
  } cases[] = {
      {"70,000-byte value", head + "X-Big: " + std::string(70000, 'a') + "\r\n\r\n", "431"},
      {"70,000-byte cookie", head + "Cookie: a=" + std::string(70000, 'b') + "\r\n\r\n", "431"},
      {"70,000-byte name", head + std::string(70000, 'N') + ": v\r\n\r\n", "431"},
      {"1,000 empty fields", head + fields(1000, "X-E:\r\n") + "\r\n", "431"},
      {"101 fields", head + fields(100, "X-E: 1\r\n") + "\r\n", "431"},
      {"70,000-byte trailer", chunked + "X-T: " + std::string(70000, 'c') + "\r\n\r\n", "431"},
      {"1,000 trailer fields", chunked + fields(1000, "X-T:\r\n") + "\r\n", "431"},
      {"60,000-byte cookie",
       head + "Cookie: a=" + std::string(60000, 'b') +
           "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
       "200"},
      {"100 fields",
       head + fields(97, "X-E: 1\r\n") + "Content-Length: 2\r\nConnection: close\r\n\r\nok", "200"},
      {"small trailer", chunked + "X-T: 1\r\n\r\n", "200"},
  };
  FrameServer s(withTimeouts(10s, 60s, 120s));
  for (const Case& c : cases) {
    std::string got = roundTrip(s.port, c.request, true);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status)) << c.name << ": " << got.substr(0, 200);
    EXPECT_TRUE(roundTrip(s.port, kEchoOK).ends_with("\r\n\r\nok")) << "after " << c.name;
  }
}

TEST(HttpServer, AStalledBodyIsCutOffWhileALongPollOutlivesTheBodyTimeOut) {
  FrameServer s(withTimeouts(10s, 400ms, 120s));
  // Taken before connecting, so the measured time includes the whole 400 ms. One byte of the
  // promised 100 is sent and the rest never comes.
  auto start = Clock::now();
  std::string got =
      roundTrip(s.port, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nx");
  auto waited = Clock::now() - start;
  EXPECT_EQ(got, "");
  EXPECT_GE(waited, 350ms);
  EXPECT_LT(waited, 5s) << "the connection was held past the body time-out";

  // The poll lasts 1200 ms, three times the body time-out, on a request that has no body to wait
  // for. It must therefore get its answer and not be cut off.
  start = Clock::now();
  got = roundTrip(s.port, "GET /poll HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_GE(Clock::now() - start, 1100ms);
  EXPECT_TRUE(got.ends_with("\r\n\r\npoll over")) << got;
}

TEST(HttpServer, AClientThatStopsReadingIsCutOffAtTheWriteTimeOutWhileALongPollIsNot) {
  http::ServerOptions o = withTimeouts(10s, 60s, 120s);
  o.writeTimeout = 400ms;
  FrameServer s(o);
  // A small receive buffer fills quickly, so the server's writes soon stall on a client that does
  // not read.
  int fd = connectTo(s.port, "127.0.0.1", 4096);
  sendText(fd, "GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::this_thread::sleep_for(1500ms);  // reads nothing past the write time-out
  // Collects what was already in the socket buffers when the server gave up. It begins with a
  // normal 200 header, so only the size shows the cut: less than the 32 MiB of the body.
  std::string got = readAll(fd);
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 100);
  EXPECT_LT(got.size(), kBigBody) << "the server kept writing to a client that did not read";

  // This reply is written 1200 ms after the request, past the 400 ms write time-out, so waiting
  // for a parked reply must not count as writing.
  got = roundTrip(s.port, "GET /poll HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(got.ends_with("\r\n\r\npoll over")) << got;
}

TEST(HttpServer, OneAddressHoldsOnlyItsShareOfConnections) {
  http::ServerOptions o = withTimeouts(10s, 60s, 120s);
  o.connectionsPerClient = 3;
  FrameServer s(o);
  const std::string get = "GET /inline HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    // These connections send nothing yet, so the share must count open connections and not
    // requests.
    held.push_back(connectTo(s.port));
  }
  std::string refused = roundTrip(s.port, get);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 429 ")) << refused;
  EXPECT_TRUE(refused.ends_with(
      "\r\n\r\nToo many open connections from your address. Close some and try again.\n"))
      << refused;

  int other = connectTo(s.port, "127.0.0.2");
  sendText(other, get);
  EXPECT_TRUE(readResponse(other).ends_with("\r\n\r\nok")) << "another address was refused";
  ::close(other);
  // Being at the limit must only affect new connections; one admitted earlier still gets its
  // answers.
  sendText(held[0], get);
  EXPECT_TRUE(readResponse(held[0]).ends_with("\r\n\r\nok")) << "an open connection was refused";

  ::close(held[1]);
  std::string served;
  // The server notices the close in its own time, so the request is retried up to 50 times with 50
  // ms between tries. The other two stay open, which leaves exactly one place to win.
  for (int i = 0; i < 50 && !served.ends_with("ok"); ++i) {
    std::this_thread::sleep_for(50ms);
    served = roundTrip(s.port, "GET /inline HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  EXPECT_TRUE(served.ends_with("\r\n\r\nok")) << "a closed connection still counted: " << served;
  ::close(held[0]);
  ::close(held[2]);
}

TEST(HttpServer, AKeptAliveConnectionOutlivesTheHeaderTimeOutUntilTheIdleLimit) {
  FrameServer s(withTimeouts(300ms, 60s, 1500ms));
  int fd = connectTo(s.port);
  const std::string get = "GET /inline HTTP/1.1\r\nHost: x\r\n\r\n";
  sendText(fd, get);
  EXPECT_TRUE(readResponse(fd).ends_with("\r\n\r\nok"));
  // This also shows that the header limit does not start on a reused connection before its next
  // request begins.
  std::this_thread::sleep_for(800ms);  // longer than the header time-out, shorter than idle
  sendText(fd, get);
  EXPECT_TRUE(readResponse(fd).ends_with("\r\n\r\nok")) << "the reused connection was closed";

  // Nothing more is sent, so the empty read comes from the server closing at 1500 ms; the lower
  // bound leaves 200 ms of slack.
  auto start = Clock::now();
  EXPECT_EQ(readAll(fd), "");
  auto waited = Clock::now() - start;
  ::close(fd);
  EXPECT_GE(waited, 1300ms);
  EXPECT_LT(waited, 10s) << "an idle connection was not closed at the idle limit";
}

TEST(HttpServer, AnIPv4ClientOnTheDualStackListenerIsPlainIPv4) {
  FrameServer s(withTimeouts(10s, 60s, 120s), ":0");
  int fd = connectTo(s.port);
  sendText(fd, "GET /peer HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // A dual-stack socket reports an IPv4 peer as ::ffff:127.0.0.1. Including the blank line before
  // the address makes the comparison fail if any such prefix is left.
  std::string want = "\r\n\r\n127.0.0.1:" + std::to_string(localPort(fd));
  std::string got = readAll(fd);
  ::close(fd);
  EXPECT_TRUE(got.ends_with(want)) << got;
}

TEST(HttpServer, AResponseHeaderThatCouldBreakTheFramingNeverReachesTheWire) {
  FrameServer s(withTimeouts(10s, 60s, 120s));
  for (size_t i = 0; i < kBadHeaders.size(); ++i) {
    std::string got = roundTrip(s.port, "GET /bad/" + std::to_string(i) +
                                            " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // The whole response is replaced by a 500, not just stripped of the header. Every entry of
    // kBadHeaders contains "evil", so the search below covers all of them, and a new entry must
    // contain it too.
    EXPECT_TRUE(got.starts_with("HTTP/1.1 500 ")) << i << ": " << got;
    EXPECT_EQ(got.find("evil"), std::string::npos) << i << ": " << got;
  }
}

TEST(HttpServer, AParkedReplyThatThrowsAnswers500AndTheServerGoesOn) {
  FrameServer s(withTimeouts(10s, 60s, 120s));
  std::string got =
      roundTrip(s.port, "GET /throwing-poll HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 500 ")) << got;
  EXPECT_TRUE(roundTrip(s.port, kEchoOK).ends_with("\r\n\r\nok"));
}

// Sends each request on its own connection at once, then reads every reply.
std::vector<std::string> sendAll(uint16_t port, const std::vector<std::string>& requests) {
  // All requests are sent before any reply is read, so they are pending at the server together.
  // Replies come back in the order of the requests, whatever order the server finished them in,
  // and each request must ask for the connection to be closed.
  std::vector<int> fds;
  for (const std::string& r : requests) {
    fds.push_back(connectTo(port));
    sendText(fds.back(), r);
  }
  std::vector<std::string> replies;
  for (int fd : fds) {
    replies.push_back(readAll(fd));
    ::close(fd);
  }
  return replies;
}

TEST(HttpServer, AnUnauthenticatedHashingFloodIsBoundedPerAddressAndDelaysNoOtherWork) {
  http::ServerOptions o = withTimeouts(10s, 60s, 120s);
  o.ioThreads = 2;
  // One request runs and two wait for each address, so of 40 arriving together about 3 are
  // admitted and 37 refused at once.
  o.publicHashingPerClient = 1;
  o.publicHashingQueuedPerClient = 2;
  FrameServer s(o);
  const std::string signin =
      "POST /signin HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  std::vector<std::string> flood;
  // The vector is written by the thread and must not be read before the join below.
  std::thread attacker([&] { flood = sendAll(s.port, std::vector<std::string>(40, signin)); });
  std::this_thread::sleep_for(100ms);  // the flood is in

  // Both requests come from the flooding address itself, one as Work::Hashing and one as default
  // work. The limit on PublicHashing must touch neither.
  for (std::string path : {"POST /password", "GET /inline"}) {
    auto start = Clock::now();
    std::string got = roundTrip(
        s.port, path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(got.ends_with("\r\n\r\nok")) << got;
    EXPECT_LT(Clock::now() - start, 1s) << path << " waited behind the flood";
  }
  attacker.join();
  size_t hashed = 0;
  size_t busy = 0;
  for (const std::string& r : flood) {
    hashed += r.starts_with("HTTP/1.1 200 ") && r.ends_with("hashed");
    busy += r.starts_with("HTTP/1.1 429 ") && r.ends_with("busy 429");
  }
  // Each connection must have had one of the two answers; one that was dropped or answered
  // otherwise breaks the sum.
  EXPECT_EQ(hashed + busy, flood.size());
  EXPECT_GE(hashed, 3u);  // one running and two waiting, then more as they finish
  EXPECT_GE(busy, 30u);
  EXPECT_EQ(s.slowMaxRunning, 1) << "one address ran more hashing at once than its share";
}

TEST(HttpServer, AnUnauthenticatedHashingRequestCountsAgainstItsAddressUntilItsPausedAnswer) {
  http::ServerOptions o = withTimeouts(10s, 60s, 120s);
  o.publicHashingPerClient = 1;
  // With no waiting allowed, a second request from the same address is refused at once instead of
  // being queued behind the first.
  o.publicHashingQueuedPerClient = 0;
  FrameServer s(o);
  const std::string paused =
      "POST /signin-paused HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  int first = connectTo(s.port);
  sendText(first, paused);
  // The 200 ms fall inside the 600 ms pause, so the refusal that follows can only come from a
  // share still held by a request whose handler has returned.
  std::this_thread::sleep_for(200ms);  // its handler is done, its answer still pausing
  EXPECT_TRUE(roundTrip(s.port, paused).starts_with("HTTP/1.1 429 "));
  int other = connectTo(s.port, "127.0.0.2");
  sendText(other, paused);
  EXPECT_TRUE(readAll(other).ends_with("\r\n\r\nno")) << "another address was refused";
  // Reading the first answer to its end makes sure the pause is over before the last request
  // checks that the place is free again.
  EXPECT_TRUE(readAll(first).ends_with("\r\n\r\nno"));
  ::close(first);
  ::close(other);
  EXPECT_TRUE(roundTrip(s.port, paused).ends_with("\r\n\r\nno")) << "the share was not given back";
}

// A raw sign-in request whose Content-Length is taken from the finished body, so the e-mail and
// password can have any length.
std::string loginRequest(const std::string& email, const std::string& password) {
  std::string body = loginBody(email, password);
  return "POST /api/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(HttpServer, ASignInFloodFromOneAddressGetsTheBusyReply) {
  TestServer ts;
  std::vector<std::string> requests;
  for (int i = 0; i < 20; ++i) {
    // Each request names a different e-mail address, so what they share is the client address and
    // not an account.
    requests.push_back(loginRequest("u" + std::to_string(i) + "@example.com", "x"));
  }
  size_t busy = 0;
  for (const std::string& r : sendAll(ts.port(), requests)) {
    bool refused = r.starts_with("HTTP/1.1 429 ");
    busy += refused;
    // An admitted attempt fails with 401 as a wrong sign-in; any other status, or a connection
    // closed without an answer, is an error.
    EXPECT_TRUE(refused || r.starts_with("HTTP/1.1 401 ")) << r;
    if (refused) {
      EXPECT_TRUE(r.ends_with(R"({"error":"The server is busy. Try again in a moment."})"
                              "\n"))
          << r;
    }
  }
  // How many are refused depends on how fast the machine hashes, so only one is required.
  EXPECT_GE(busy, 1u);
}

TEST(HttpServer, TheAdministratorSignsInWhileManyAddressesPostMadeUpEmails) {
  TestServer ts;
  ASSERT_EQ(setUp(ts).status, 200);
  std::atomic<bool> stop{false};
  std::vector<std::thread> flood;
  // 30 addresses with 4 threads each keep up to 120 sign-ins going, so limits per address alone do
  // not stop the load.
  for (int a = 1; a <= 30; ++a) {
    for (int k = 0; k < 4; ++k) {
      // The address number is copied because the loop changes it while the threads run; the rest
      // is shared by reference and must outlive them.
      flood.emplace_back([&, a] {
        std::string from = "127.0.1." + std::to_string(a);
        while (!stop) {
          int fd = connectTo(ts.port(), from.c_str());
          // A new random e-mail each time, so no attempt repeats an account that was tried before.
          sendText(fd, loginRequest("flood-" + randHex(6) + "@example.com", "guess"));
          readAll(fd);
          ::close(fd);
        }
      });
    }
  }
  // Lets the flood fill the server before the administrator tries.
  std::this_thread::sleep_for(1s);
  for (int i = 1; i <= 5; ++i) {
    // Each try comes from an address of its own, outside the flood's 127.0.1.x range, so neither
    // the flood nor an earlier try uses up its share.
    int fd = connectTo(ts.port(), ("127.0.2." + std::to_string(i)).c_str());
    sendText(fd, loginRequest(std::string(kAdminEmail), std::string(kAdminPassword)));
    std::string got = readAll(fd);
    ::close(fd);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << "try " << i << ": " << got;
  }
  // Each thread finishes its current request and then sees the flag. All must be joined before the
  // test returns, since they use ts and stop, and destroying a running std::thread ends the
  // program.
  stop = true;
  for (std::thread& t : flood) {
    t.join();
  }
}

}  // namespace
}  // namespace lf::test
