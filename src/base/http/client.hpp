#pragma once
// Outbound HTTP(S) on libcurl: one request per call, on a connection of its own that is closed
// afterwards, with explicit time-outs and a bounded answer. Redirects are returned, never
// followed; proxy settings from the environment are ignored; only http and https are spoken.
// A caller that must control where a request goes (the outbound guard) passes the addresses
// to dial and a gate that sees every address just before a socket opens for it.
// Stateless: safe to call from any number of threads at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/http/message.hpp"
#include "base/ipaddr.hpp"

namespace lf::http {

struct ClientRequest {
  std::string method = "GET";  // upper-case letters only
  std::string url{};           // http:// or https://
  // Names are tokens; values hold no control characters. Without a Content-Type here the
  // request carries none (libcurl would otherwise label every body as a form).
  Headers headers{};
  std::string body{};
};

struct ClientResponse {
  int status = 0;
  std::string reason{};  // the status line's reason phrase, made printable and cut short
  Headers headers{};     // of the final answer, as received; values trimmed
  std::string body{};    // empty when the options say not to read it
};

// The status code and reason phrase as the answer's status line gave them ("404 Not Found").
std::string statusLine(const ClientResponse& response);

// Where a URL points, read as the client itself will read it.
struct ClientTarget {
  std::string scheme{};             // "http" or "https"
  std::string host{};               // a name, or an IP literal without brackets
  uint16_t port = 0;                // the scheme's default when the URL has none
  std::optional<IPAddr> literal{};  // set when the host is an IP address
};

// Fails with a message naming what is wrong for anything but an absolute http(s) URL with an
// ASCII host.
Result<ClientTarget> clientTarget(std::string_view url);

// Opens the socket of one connection attempt (family, type, protocol, address); -1 fails the
// attempt as if the address did not answer, and the client goes on to the next one.
using SocketOpener = std::function<int(int, int, int, const IPAddr&)>;

struct ClientOptions {
  // The connect phase of one request: TCP connect and TLS handshake together (libcurl bounds
  // them as one phase).
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds timeout{12000};  // the whole request, answer included
  size_t maxBody = size_t{1} << 20;          // a larger answer fails the request
  bool readBody = true;  // false: the request ends once the answer's headers are in
  // When set, the only addresses the URL's host is dialled at, in this order; the client then
  // never resolves the name itself.
  std::optional<std::vector<IPAddr>> addresses{};
  // Asked with every address just before a socket opens for it; an error skips the address.
  // When no address connects, the first such error is the request's error: libcurl itself
  // would only say that it could not connect.
  std::function<Status(const IPAddr&)> admit{};
  // Empty: socket(2). Tests replace it to make an address fail without sending anything.
  SocketOpener openSocket{};
  // When set, called after every piece of the answer's body with the bytes read so far and the
  // announced length (none when the answer announced none); an error ends the request with it.
  // The body is then read in pieces of up to 64 KiB.
  std::function<Status(size_t received, std::optional<size_t> total)> onBody{};
};

Result<ClientResponse> fetch(const ClientRequest& request, const ClientOptions& options);

}  // namespace lf::http
