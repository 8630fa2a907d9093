/*
 * Runs an HTTP server on a loopback port chosen by the system and answers requests with a JSON
 * copy of what arrived. The constructor listens first, keeps the port it got and then starts
 * serving, so port() is final once the object exists; if listening fails, it throws.
 */
#include "api/echo_service.hpp"

#include <stdexcept>
#include <vector>

#include "base/json/codec.hpp"

namespace lf::test {

namespace {

std::shared_ptr<const http::Router> echoRouter(const std::string& name) {
  // The name is captured by value because the handler lives on in the router after this function
  // returns.
  http::Route echo{"", "/", [name](http::Request& req, http::Response& res) {
                     Echoed e{name,
                              req.method,
                              req.path,
                              req.query,
                              std::string(req.header("Host")),
                              std::string(req.header("Cookie")),
                              std::string(req.header("X-Forwarded-For")),
                              req.body};
                     res.headers.set("Content-Type", "application/json");
                     res.body = json::encode(e);
                   }};
  return std::make_shared<const http::Router>(std::vector<http::Route>{}, std::move(echo));
}

}  // namespace

EchoService::EchoService(std::string name)
    : name_(std::move(name)), http_(echoRouter(name_), hub_, http::ServerOptions{.ioThreads = 1}) {
  auto port = http_.listen("127.0.0.1:0");
  if (!port) {
    throw std::runtime_error(port.error().message());
  }
  port_ = *port;
  http_.start();
}

}  // namespace lf::test
