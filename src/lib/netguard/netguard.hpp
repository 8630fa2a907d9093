#pragma once
// The outbound connection guard, for every destination a user types in (webhooks, monitoring
// server calls). A guarded request resolves the host once, dials only the addresses it got,
// and refuses each one that lies in an internal, reserved or special-purpose range at the
// moment its socket would open, so a name that resolves (or later rebinds) to an internal
// address is refused. Redirects are returned to the caller, never followed.
// The range table is built once and only read afterwards: safe for any number of threads.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/http/client.hpp"
#include "base/ipaddr.hpp"

namespace lf::netguard {

inline constexpr std::string_view kRefused = "not allowed: that address is on an internal network";
inline constexpr std::string_view kNoAddresses = "no addresses";

// True for loopback, private, link-local, multicast, unspecified and the reserved and
// special-purpose ranges that a request from this server must not reach, and for IPv6
// addresses that carry a blocked IPv4 address for a transition scheme to deliver to
// (IPv4-compatible, 6to4, Teredo).
bool Blocked(const IPAddr& ip);

// Resolves a host name to its candidate addresses, in order, within the time given.
using Resolver =
    std::function<Result<std::vector<IPAddr>>(const std::string& host, std::chrono::milliseconds)>;

struct Options {
  bool AllowPrivate = false;  // the target may be on a private network: nothing is refused
  std::chrono::milliseconds timeout{12000};         // the whole request, lookup included
  std::chrono::milliseconds connectTimeout{10000};  // TCP connect and TLS handshake
  size_t maxBody = size_t{1} << 20;                 // a larger answer fails the request
  bool readBody = true;                             // false: the answer's body is left unread
  // Looks host names up; the server passes one that runs on its look-up executor. Without
  // one, only IP address literals can be reached.
  Resolver resolve{};
  http::SocketOpener openSocket{};  // empty: socket(2); tests make addresses unreachable with it
};

// One guarded request. Fails with kRefused when no address connected and one was refused, even
// if the others failed for another reason; with kNoAddresses when the name had none.
Result<http::ClientResponse> fetch(const http::ClientRequest& request, const Options& options);

}  // namespace lf::netguard
