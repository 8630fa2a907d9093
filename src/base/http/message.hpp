#pragma once
// The server's own request and response types: what every handler sees. They carry no
// Beast/Asio types, so the rest of the server compiles without those headers.
// A Request or Response belongs to one request in flight and is never shared between threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lf::http {

class WakeHub;
struct Response;

// Header names compare without regard to ASCII case; a name may appear more than once.
class Headers {
 public:
  std::string_view get(std::string_view name) const;  // first value, or empty
  std::vector<std::string_view> all(std::string_view name) const;
  void set(std::string_view name, std::string_view value);  // replaces every earlier value
  void add(std::string_view name, std::string_view value);
  const std::vector<std::pair<std::string, std::string>>& list() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct Request {
  std::string method;  // upper case as sent, e.g. "GET"
  std::string path;    // percent-decoded path, e.g. "/api/orgs/x"
  std::string query;   // raw query text after "?", without the "?"
  Headers headers;
  std::string body;
  bool bodyTooLarge = false;  // the body went over its route's limit and was not read whole
  std::string remoteAddr;     // peer address as "host:port" ("[::1]:5000" for IPv6)
  bool tls = false;
  std::map<std::string, std::string, std::less<>> params;  // values of the {name} segments

  std::string_view header(std::string_view name) const { return headers.get(name); }
  std::string_view param(std::string_view name) const;
  // The first cookie with this name, as sent.
  std::optional<std::string> cookie(std::string_view name) const;
  // The first value of a query parameter, percent-decoded; empty when absent.
  std::string queryValue(std::string_view name) const;
};

// A response the handler finishes later: the connection waits, holding no thread, until
// `hub` wakes it with a version above `seen`, `timeout` passes, or the client goes away.
// `finish` then fills the response (woken tells which); it is not called for a client that
// left.
struct Parked {
  WakeHub* hub = nullptr;
  uint64_t seen = 0;
  std::chrono::milliseconds timeout{0};
  std::function<void(Response&, bool woken)> finish;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Bytes that many answers share (a cached document), sent instead of `body` when set.
  std::shared_ptr<const std::string> sharedBody;
  std::optional<Parked> parked;

  void park(Parked p) { parked = std::move(p); }
};

}  // namespace lf::http
