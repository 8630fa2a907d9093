#pragma once
// One mapping the stand-in edge serves: an HTTP listener on a loopback port of its own. It
// answers the sign-in hand-off at the callback path, sends visitors of a protected mapping who
// have no session to the server's sign-in page, and forwards every other request to the
// mapping's target on the edge's machine. What it serves by can be replaced while it runs
// (thread-safe); a request in flight finishes with what it started with.

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/http/message.hpp"
#include "base/http/server.hpp"
#include "base/http/wakehub.hpp"
#include "base/mutex.hpp"
#include "lib/model/network.hpp"

namespace lf::standins {

// Everything a request of one mapping is handled with.
struct Serving {
  model::Mapping mapping;
  model::Target target;    // the mapping's target on a local site
  std::string authKey;     // the edge's key for hand-off tokens
  std::string signInBase;  // the server address the sign-in page lives under
  std::string sessionKey;  // the edge's own key for visitor sessions
};

// Requests served since the last look, with their body bytes each way.
struct Traffic {
  int64_t requests = 0;
  int64_t bytesIn = 0;
  int64_t bytesOut = 0;
};

class ServedMapping {
 public:
  // Listens on 127.0.0.1 at the port (0 picks a free one) and starts serving.
  static Result<std::unique_ptr<ServedMapping>> open(Serving serving, uint16_t port);
  // Closes the listener and every connection and joins the threads.
  ~ServedMapping();
  ServedMapping(const ServedMapping&) = delete;
  ServedMapping& operator=(const ServedMapping&) = delete;

  void update(Serving serving) EXCLUDES(mu_);
  uint16_t port() const { return port_; }
  // The traffic since the previous call.
  Traffic takeTraffic() EXCLUDES(mu_);

 private:
  explicit ServedMapping(Serving serving);
  std::shared_ptr<const Serving> current() const EXCLUDES(mu_);
  void handle(http::Request& req, http::Response& res) EXCLUDES(mu_);
  void callback(http::Request& req, http::Response& res) EXCLUDES(mu_);
  void count(const http::Request& req, const http::Response& res) EXCLUDES(mu_);

  mutable Mutex mu_;
  std::shared_ptr<const Serving> serving_ GUARDED_BY(mu_);
  Traffic traffic_ GUARDED_BY(mu_);
  http::WakeHub hub_;  // the listener needs one; nothing here parks
  std::unique_ptr<http::HttpServer> http_;
  uint16_t port_ = 0;
};

}  // namespace lf::standins
