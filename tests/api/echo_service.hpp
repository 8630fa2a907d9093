#pragma once
// A loopback HTTP service for tests to publish through a mapping: it answers every request with
// 200 and a JSON object of what it received, so a test can see what reached it.

#include <cstdint>
#include <string>
#include <tuple>

#include "base/http/server.hpp"
#include "base/http/wakehub.hpp"
#include "base/json/codec.hpp"

namespace lf::test {

// What the echo service answers with.
struct Echoed {
  std::string Name;  // the service's own name, to tell two apart
  std::string Method;
  std::string Path;
  std::string Query;
  std::string Host;
  std::string Cookie;
  std::string ForwardedFor;
  std::string Body;
};

constexpr auto fieldsOf(const Echoed*) {
  return std::tuple{
      json::field("name", &Echoed::Name),        json::field("method", &Echoed::Method),
      json::field("path", &Echoed::Path),        json::field("query", &Echoed::Query),
      json::field("host", &Echoed::Host),        json::field("cookie", &Echoed::Cookie),
      json::field("xff", &Echoed::ForwardedFor), json::field("body", &Echoed::Body)};
}

class EchoService {
 public:
  explicit EchoService(std::string name = "echo");
  uint16_t port() const { return port_; }

 private:
  std::string name_;
  http::WakeHub hub_;
  http::HttpServer http_;
  uint16_t port_ = 0;
};

}  // namespace lf::test
