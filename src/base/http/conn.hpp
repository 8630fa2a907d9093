#pragma once
// Internal to src/base/http: the pieces of one connection's life that do not depend on the
// server — who the peer is, reading a body within its limits, refusing a request the parser
// could not take, writing a response that cannot break the framing, and closing gently.
// A Conn belongs to its connection's coroutine, on one I/O thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/clientslots.hpp"
#include "base/http/deadlines.hpp"
#include "base/http/message.hpp"
#include "base/http/parser.hpp"

namespace lf::http {

using tcp = boost::asio::ip::tcp;

// A response as it goes on the wire: the status line and header fields, then the body.
struct WireResponse {
  std::string head;
  std::string body;
  std::shared_ptr<const std::string> sharedBody;  // sent instead of `body` when set

  std::string_view bodyBytes() const { return sharedBody ? *sharedBody : body; }
};

struct Conn {
  Conn(tcp::socket sock, Deadlines& deadlines);

  tcp::socket socket;
  // The limit of the read or write in progress; none while parked.
  Deadlines::Limit limit;
  // Bounded: a header, a chunked trailer or a chunk line must fit, so none can grow it further.
  boost::beast::flat_buffer buffer{kMaxHeaderBytes + 8 * 1024};
  std::string remote;  // "host:port", IPv4 peers in plain dotted form
  std::string client;  // the peer's address, or its /64 network for IPv6: per-client bounds
  bool drainBeforeClose = false;  // the client may still be sending what we did not read
  // The client's share of unauthenticated hashing the request being answered holds.
  std::optional<ClientSlots::Slot> hashingShare;
};

// The address per-client bounds count the peer by: the address itself, an IPv6 peer's /64.
std::string clientOf(const tcp::socket& sock);

// Reads the body within `limit` and `timeout`. Sets req.bodyTooLarge when it is over the limit
// (it is then left unread); any other failure is returned.
boost::asio::awaitable<boost::beast::error_code> readBody(Conn& c, RequestParser& parser,
                                                          size_t limit,
                                                          std::chrono::milliseconds timeout,
                                                          Request& req);

// After a failed read: answers 431 when a header or trailer was over its bounds, 400 when the
// request could not be parsed, and nothing when the peer left or was too slow.
boost::asio::awaitable<void> refuseUnreadable(Conn& c, const boost::beast::error_code& ec);

// A plain-text reply of the frame itself (errors no handler wrote).
void textReply(Response& res, int status, std::string_view text);

// Answers a connection the server will not serve with a plain-text reply, without reading
// its request, and closes it gently.
boost::asio::awaitable<void> refuseConnection(Conn& c, int status, std::string_view text);

// The response as it goes on the wire. A header that could break the framing (a control
// character, an over-long value, a name that is no token) or a status outside 100-999 never
// reaches the wire: the reply becomes a 500 and the route pattern is logged.
WireResponse toWire(Response& res, std::string_view pattern, unsigned version, bool keepAlive);

// Writes the response, or gives up and closes the connection when the client has not taken
// all of it within `timeout`.
boost::asio::awaitable<bool> writeResponse(Conn& c, WireResponse& msg, bool headOnly,
                                           std::chrono::milliseconds timeout);

// Closes the connection; first, when asked, swallows for a moment what the client still sends,
// so it reads our answer instead of a reset connection.
boost::asio::awaitable<void> closeConn(Conn& c);

}  // namespace lf::http
