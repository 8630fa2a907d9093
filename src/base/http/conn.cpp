/*
 * Carries a connection from naming its peer to closing it, with coroutines that report socket
 * errors as values. A response is checked and serialized into a head and a body, then written
 * under a time limit. Refusals take the same path with keep-alive off and mark the connection for
 * draining, which the close step acts on. The connection's one limit is armed before a read or
 * write and disarmed after it, so these steps must run one at a time.
 */
#include "base/http/conn.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <span>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "base/hostport.hpp"
#include "base/log.hpp"

namespace lf::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Makes an awaited operation return its error code as the first tuple element instead of throwing
// it.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr size_t kMaxResponseField = 32 * 1024;
constexpr auto kRefusalWrite = std::chrono::seconds(5);
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr size_t kDrainBytes = 16u << 20;

asio::ip::address plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

std::string clientOfAddress(const asio::ip::address& a) {
  if (a.is_v4()) {
    return a.to_string();
  }
  auto bytes = a.to_v6().to_bytes();
  // Clears the lower 64 bits, so 2001:db8:1:2:3:4:5:6 counts as "2001:db8:1:2::/64".
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

bool isTokenChar(unsigned char ch) {
  bool alnum = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
  return alnum ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(ch)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) {
    return isTokenChar(static_cast<unsigned char>(ch));
  });
}

// Tab and bytes from 0x80 up pass. CR and LF do not, as they would end the header line early and
// let the value start another.
bool isFieldValue(std::string_view s) {
  return s.size() <= kMaxResponseField && std::none_of(s.begin(), s.end(), [](char ch) {
           auto u = static_cast<unsigned char>(ch);
           return (u < 0x20 && u != '\t') || u == 0x7f;
         });
}

// Why the response may not go on the wire, or empty when it may. Names no value: values may
// carry secrets.
std::string wireProblem(const Response& res) {
  if (res.status < 100 || res.status > 999) {
    return format("status %d is no HTTP status", res.status);
  }
  for (const auto& [name, value] : res.headers.list()) {
    if (!isToken(name) || name.size() > kMaxResponseField) {
      return "a header name is no token";
    }
    if (!isFieldValue(value)) {
      return format("the value of header %s holds a control character or is too long", name);
    }
  }
  return {};
}

// Informational answers, 204 and 304 carry no body and no length.
bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

bool headerTooLarge(const beast::error_code& ec) {
  return ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow;
}

// Matches any error of Beast's HTTP category except the two that mean the peer stopped sending.
// Socket errors belong to other categories, so they get no answer.
bool unparsable(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Writes a reply of the frame's own on a connection it closes afterwards.
asio::awaitable<void> sendRefusal(Conn& c, Response& res) {
  WireResponse msg = toWire(res, "", 11, false);
  co_await writeResponse(c, msg, false, kRefusalWrite);
  c.drainBeforeClose = true;
}

}  // namespace

std::string clientOf(const tcp::socket& sock) {
  beast::error_code ec;
  return clientOfAddress(plain(sock.remote_endpoint(ec).address()));
}

// The limit is built from the member socket, so the socket must stay declared before it. A failed
// endpoint lookup does not throw but leaves a default endpoint.
Conn::Conn(tcp::socket sock, Deadlines& deadlines)
    : socket(std::move(sock)), limit(deadlines, socket) {
  beast::error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  asio::ip::address addr = plain(peer.address());
  remote = joinHostPort(addr.to_string(), std::to_string(peer.port()));
  client = clientOfAddress(addr);
}

asio::awaitable<beast::error_code> readBody(Conn& c, RequestParser& parser, size_t limit,
                                            std::chrono::milliseconds timeout, Request& req) {
  auto length = parser.content_length();
  // A declared length over the limit is settled before the client is told to continue and before
  // any body is read. The call still returns success, so callers must check the flag as well as
  // the error.
  if (length && *length > limit) {
    req.bodyTooLarge = true;
    co_return beast::error_code{};
  }
  // A chunked body declares no length, so the parser has to enforce the limit while reading.
  parser.body_limit(limit);
  if (parser.is_done()) {
    co_return beast::error_code{};
  }
  // One time limit covers both the interim reply and the whole body read.
  c.limit.after(timeout);
  if (beast::iequals(req.header("Expect"), "100-continue")) {
    std::string_view cont =
        parser.version() == 10 ? "HTTP/1.0 100 Continue\r\n\r\n" : "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(c.socket, asio::buffer(cont), kNoThrow);
    if (ec) {
      c.limit.never();
      co_return ec;
    }
  }
  auto [ec, n] = co_await bhttp::async_read(c.socket, c.buffer, parser, kNoThrow);
  c.limit.never();
  // Drops the part already read, so an oversized body is never seen as a short complete one.
  if (ec == bhttp::error::body_limit) {
    req.bodyTooLarge = true;
    req.body.clear();
    co_return beast::error_code{};
  }
  co_return ec;
}

void textReply(Response& res, int status, std::string_view text) {
  res.status = status;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.body = std::string(text);
}

asio::awaitable<void> refuseUnreadable(Conn& c, const beast::error_code& ec) {
  Response res;
  // Must be tested first: the size errors share the HTTP category and would otherwise be answered
  // with 400.
  if (headerTooLarge(ec)) {
    textReply(res, 431, "431 Request Header Fields Too Large\n");
  } else if (unparsable(ec)) {
    textReply(res, 400, "400 Bad Request\n");
  } else {
    co_return;
  }
  co_await sendRefusal(c, res);
}

asio::awaitable<void> refuseConnection(Conn& c, int status, std::string_view text) {
  Response res;
  textReply(res, status, text);
  co_await sendRefusal(c, res);
  co_await closeConn(c);
}

WireResponse toWire(Response& res, std::string_view pattern, unsigned version, bool keepAlive) {
  // Replacing the whole response also discards its other headers and its body, so nothing of the
  // rejected reply is sent. The replacement passes the same checks by construction.
  if (std::string problem = wireProblem(res); !problem.empty()) {
    logf("http: reply of route %q not sent: %s", pattern, problem);
    res = Response{};
    textReply(res, 500, "internal server error\n");
  }
  WireResponse msg;
  std::string& h = msg.head;
  h.reserve(256);
  h += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  h += std::to_string(res.status);
  h += ' ';
  // Beast returns this marker for codes it does not know, so status 299 goes out as "299 Unknown".
  std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(res.status));
  h += reason == "<unknown-status>" ? std::string_view("Unknown") : reason;
  h += "\r\n";
  for (const auto& [k, v] : res.headers.list()) {
    h += k;
    h += ": ";
    h += v;
    h += "\r\n";
  }
  // The length is computed here from the body that will be sent, the shared one taking precedence.
  // Both are moved out, so the response is spent afterwards. For 204, 304 and 1xx a body that was
  // set is dropped.
  if (bodyAllowed(res.status)) {
    h += "Content-Length: ";
    h += std::to_string(res.sharedBody ? res.sharedBody->size() : res.body.size());
    h += "\r\n";
    msg.body = std::move(res.body);
    msg.sharedBody = std::move(res.sharedBody);
  }
  // Only a departure from the version's default is stated: HTTP/1.0 closes unless told otherwise,
  // and later versions stay open.
  if (version == 10 && keepAlive) {
    h += "Connection: keep-alive\r\n";
  } else if (version != 10 && !keepAlive) {
    h += "Connection: close\r\n";
  }
  h += "\r\n";
  return msg;
}

asio::awaitable<bool> writeResponse(Conn& c, WireResponse& msg, bool headOnly,
                                    std::chrono::milliseconds timeout) {
  c.limit.after(timeout);
  std::array<asio::const_buffer, 2> parts{asio::buffer(msg.head), asio::buffer(msg.bodyBytes())};
  // Head and body go out as two buffers without being copied together. A head-only reply sends
  // just the first, yet its Content-Length still gives the full body size. The message must stay
  // alive until the write completes.
  auto [ec, n] =
      co_await asio::async_write(c.socket, std::span(parts.data(), headOnly ? 1 : 2), kNoThrow);
  c.limit.never();
  co_return !ec;
}

asio::awaitable<void> closeConn(Conn& c) {
  beast::error_code ignored;
  if (c.drainBeforeClose) {
    // Ends our side first, so the peer sees the answer finish while we still read. Closing with
    // unread input can make TCP send a reset, which may destroy the answer before the client reads
    // it.
    c.socket.shutdown(tcp::socket::shutdown_send, ignored);
    std::vector<char> scratch(64 * 1024);
    size_t total = 0;
    c.limit.after(kDrainTime);
    // The time limit is set once for the whole loop, so a client trickling bytes cannot extend it.
    // The byte bound stops a fast sender, after 256 full reads of 64 KiB.
    while (total < kDrainBytes) {
      auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(scratch), kNoThrow);
      if (ec) {
        break;
      }
      total += n;
    }
    c.limit.never();
  }
  c.socket.shutdown(tcp::socket::shutdown_both, ignored);
  c.socket.close(ignored);
}

}  // namespace lf::http
