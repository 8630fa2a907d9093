#pragma once
// The HTTP/1.1 server: one io_context per I/O thread, connections handed out round-robin, one
// coroutine per connection. Handlers run inline on the connection's thread unless their route
// is blocking, then on a separate pool. Parked responses (long-polls) hold no thread.
// listen/start/stop are called from one controlling thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "base/http/router.hpp"
#include "base/http/wakehub.hpp"

namespace lf::http {

struct ServerOptions {
  size_t ioThreads = 0;  // 0: one per core
  size_t blockingThreads = 8;
  std::chrono::milliseconds readHeaderTimeout = std::chrono::seconds(10);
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
