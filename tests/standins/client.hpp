#pragma once
// Outbound HTTP for the stand-in agents, on libcurl. A Client sends one request at a time and
// keeps its connection for the next one, as an agent's poll loop does; abort() may be called
// from any other thread and ends the request in flight at once (a long-poll would otherwise
// hold its thread for the whole wait), and every later one.

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace lf::standins {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Call {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;
  std::chrono::milliseconds timeout{10000};
};

// What the server answered; named apart from the answers the recording stand-ins send.
struct Received {
  long status = 0;
  HeaderList headers;  // as received, in order
  std::string body;
};

// Answers with bodies above this are refused: a stand-in never needs more.
inline constexpr size_t kMaxAnswerBody = 32u << 20;

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Fails when the connection failed, the answer was too large or late, or abort() was called.
  Result<Received> send(const Call& call);
  // Thread-safe: ends the request in flight and refuses every later one.
  void abort();

 private:
  void* multi_;  // CURLM*, kept out of this header
  void* easy_;   // CURL*
  std::atomic<bool> aborted_{false};
};

// "Bearer " and the token, as agents send it.
std::pair<std::string, std::string> bearerHeader(std::string_view token);

}  // namespace lf::standins
