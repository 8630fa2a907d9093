// The HTTP server on its own, with a short read-header time-out: a client that never finishes
// its header is cut off, while one that sends its body slowly after the header is not.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/http/server.hpp"

namespace lf::test {
namespace {

using namespace std::chrono_literals;

struct EchoServer {
  http::WakeHub hub;
  http::HttpServer server;
  uint16_t port = 0;

  explicit EchoServer(std::chrono::milliseconds headerTimeout)
      : server(std::make_shared<const http::Router>(
                   std::vector<http::Route>{
                       {"POST", "/echo",
                        [](http::Request& req, http::Response& res) { res.body = req.body; }}},
                   http::Route{"", "/",
                               [](http::Request&, http::Response& res) { res.status = 404; }}),
               hub, http::ServerOptions{1, 1, headerTimeout}) {
    port = server.listen("127.0.0.1:0").value();
    server.start();
  }
};

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

void sendText(int fd, const std::string& text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
}

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(HttpServer, AnUnfinishedHeaderIsCutOffAfterTheTimeOut) {
  EchoServer s(300ms);
  int fd = connectTo(s.port);
  sendText(fd, "POST /echo HTTP/1.1\r\nHost: x\r\n");
  auto start = std::chrono::steady_clock::now();
  std::string got = readAll(fd);  // returns when the server closes the connection
  auto waited = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_EQ(got, "");
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 15s) << "closed by the test's own receive limit, not by the server";
}

TEST(HttpServer, ABodySentSlowlyAfterTheHeaderIsStillRead) {
  EchoServer s(300ms);
  int fd = connectTo(s.port);
  sendText(fd,
           "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nConnection: close\r\n\r\nab");
  std::this_thread::sleep_for(800ms);
  sendText(fd, "cd");
  std::string got = readAll(fd);
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nabcd")) << got;
}

}  // namespace
}  // namespace lf::test
