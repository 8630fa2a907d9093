#pragma once
// The HTTP/1.1 server: one io_context per I/O thread, connections handed out round-robin, one
// coroutine per connection. Handlers run inline on the connection's thread unless their route
// names a kind of slow work, then on that kind's own bounded pool. Parked responses
// (long-polls) hold no thread. No exception leaves a connection or an I/O thread: it ends that
// one connection. When the process runs out of file descriptors, new connections are answered
// 503 and closed through one descriptor held in reserve while open ones are served on; each
// such spell is logged once. listen and start are called from one controlling thread; stop may
// come from another (a signal watcher).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "base/http/router.hpp"
#include "base/http/wakehub.hpp"

namespace lf::http {

// Threads of one slow-work pool, and how many requests may wait for them; a request that finds
// the waiting room full gets the router's busy reply with 503.
struct PoolSize {
  size_t threads = 4;
  size_t queue = 256;
};

struct ServerOptions {
  size_t ioThreads = 0;      // 0: one per core
  size_t poolThreadCap = 0;  // when not 0, no slow-work pool runs more threads than this
  // From the first byte of a request to the end of its header; for the first request of a
  // connection, from its accept.
  std::chrono::milliseconds readHeaderTimeout = std::chrono::seconds(10);
  // For the whole body, from the end of the header.
  std::chrono::milliseconds bodyTimeout = std::chrono::seconds(60);
  // Between the requests of a kept-alive connection.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(120);
  // For writing one answer; a client that stops reading is cut off. A parked answer's wait is
  // not part of it.
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(60);
  // Connections one client address (an IPv6 client's /64) may hold open at once, so that no
  // client can take every descriptor; one more is answered 429 and closed.
  size_t connectionsPerClient = 512;

  PoolSize hashing{4, 256};
  PoolSize publicHashing{2, 64};
  // Unauthenticated hashing one client address may have running, and further requests of it
  // that may be in flight (waiting for the pool, or answering after a pause); beyond that its
  // requests get the router's busy reply with 429. IPv6 clients count by their /64 network.
  size_t publicHashingPerClient = 1;
  size_t publicHashingQueuedPerClient = 3;
  PoolSize resolve{8, 256};
  PoolSize outbound{16, 512};
  // Calls to other servers made for anybody, apart from those of signed-in callers so that
  // they never wait behind them; bounded per client address like unauthenticated hashing.
  PoolSize publicCalls{4, 64};
  size_t publicCallsPerClient = 2;
  size_t publicCallsQueuedPerClient = 2;
  PoolSize heavy{2, 32};
  PoolSize ingest{2, 64};
};

class HttpServer {
 public:
  HttpServer(std::shared_ptr<const Router> router, WakeHub& hub, ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the address ("host:port", ":port", "[v6]:port"; port 0 picks a free one) and
  // returns the bound port.
  Result<uint16_t> listen(std::string_view address);
  // Starts the I/O threads and accepting; returns at once.
  void start();
  // Blocks until the listener fails (its error) or stop() is called (success).
  Status wait();
  // Stops accepting and closes every connection. Idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lf::http
