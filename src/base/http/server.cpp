#include "base/http/server.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/format.hpp"
#include "base/hostport.hpp"
#include "base/http/lane.hpp"
#include "base/log.hpp"

namespace lf::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr size_t kHeaderLimit = 1 << 20;

std::string endpointText(const tcp::endpoint& ep) {
  return joinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

// Fills our Request from the parsed header; false when the target is not a usable path.
bool fromHeader(const bhttp::request<bhttp::string_body>& msg, Request& req) {
  req.method = std::string(msg.method_string());
  auto target = boost::urls::parse_origin_form(msg.target());
  if (!target) {
    return false;
  }
  req.path = target->path();
  req.query = std::string(target->encoded_query());
  for (const auto& h : msg) {
    req.headers.add(h.name_string(), h.value());
  }
  return true;
}

bhttp::response<bhttp::string_body> toMessage(Response& res, unsigned version, bool keepAlive) {
  bhttp::response<bhttp::string_body> msg{static_cast<bhttp::status>(res.status), version};
  for (const auto& [k, v] : res.headers.list()) {
    msg.insert(k, v);
  }
  msg.body() = std::move(res.body);
  msg.keep_alive(keepAlive);
  msg.prepare_payload();
  return msg;
}

void textReply(Response& res, int status, std::string_view text) {
  res.status = status;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.body = std::string(text);
}

// True when the peer has closed its side (a pending read would see end of file).
bool peerClosed(tcp::socket& sock) {
  char b;
  ssize_t n = ::recv(sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace

struct HttpServer::Impl {
  std::shared_ptr<const Router> router;
  WakeHub& hub;
  ServerOptions options;

  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<WakeHub::Lane*> lanes;
  std::vector<std::thread> threads;
  std::unique_ptr<asio::thread_pool> blocking;
  std::unique_ptr<tcp::acceptor> acceptor;
  size_t next = 0;

  std::mutex mu;  // guards done, result
  std::condition_variable cv;
  bool done = false;
  bool stopped = false;
  Status result;

  Impl(std::shared_ptr<const Router> r, WakeHub& h, ServerOptions o)
      : router(std::move(r)), hub(h), options(o) {
    size_t n = options.ioThreads != 0 ? options.ioThreads
                                      : std::max<size_t>(1, std::thread::hardware_concurrency());
    for (size_t i = 0; i < n; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      lanes.push_back(hub.addLane(contexts.back().get()));
    }
    blocking = std::make_unique<asio::thread_pool>(std::max<size_t>(1, options.blockingThreads));
  }

  void finish(Status st) {
    std::lock_guard lock(mu);
    if (!done) {
      done = true;
      result = std::move(st);
    }
    cv.notify_all();
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      size_t i = next++ % contexts.size();
      auto [ec, sock] = co_await acceptor->async_accept(*contexts[i], kNoThrow);
      if (ec == asio::error::operation_aborted) {
        co_return;
      }
      if (ec) {
        // Running out of descriptors is temporary; anything else ends serving.
        if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
          asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(50));
          co_await pause.async_wait(kNoThrow);
          continue;
        }
        finish(fail(ec.message()));
        co_return;
      }
      asio::co_spawn(*contexts[i], session(std::move(sock), lanes[i]), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket sock, WakeHub::Lane* lane);
  asio::awaitable<bool> runHandler(const Route& route, Request& req, Response& res);
  asio::awaitable<bool> waitParked(beast::tcp_stream& stream, WakeHub::Lane* lane,
                                   Response& res);
};

asio::awaitable<bool> HttpServer::Impl::runHandler(const Route& route, Request& req,
                                                   Response& res) {
  auto call = [&] {
    try {
      route.handler(req, res);
    } catch (const std::exception& e) {
      logf("http: %s %s: %s", req.method, req.path, e.what());
      res = Response{};
      textReply(res, 500, "internal server error\n");
    }
  };
  if (!route.blocking) {
    call();
    co_return true;
  }
  co_await asio::co_spawn(
      *blocking,
      [&]() -> asio::awaitable<void> {
        call();
        co_return;
      },
      kNoThrow);
  co_return true;
}

// Waits for the parked response's wake-up or time-out; false when the client went away.
asio::awaitable<bool> HttpServer::Impl::waitParked(beast::tcp_stream& stream,
                                                   WakeHub::Lane* lane, Response& res) {
  Parked& p = *res.parked;
  asio::steady_timer timer(stream.get_executor());
  timer.expires_after(p.timeout);
  Waiter w{p.seen, false, &timer};
  lane->add(&w);
  if (hub.latest() > p.seen) {
    w.woken = true;
    timer.expires_at(asio::steady_timer::time_point::min());
  }
  bool watchSocket = true;
  bool alive = true;
  while (true) {
    if (!watchSocket) {
      co_await timer.async_wait(kNoThrow);
      break;
    }
    auto which = co_await (timer.async_wait(kNoThrow) ||
                           stream.socket().async_wait(tcp::socket::wait_read, kNoThrow));
    if (which.index() == 0) {
      break;
    }
    if (peerClosed(stream.socket())) {
      alive = false;
      break;
    }
    // A request pipelined behind the poll: leave it in the socket and answer it afterwards.
    watchSocket = false;
  }
  lane->remove(&w);
  if (alive) {
    auto finishFn = std::move(p.finish);
    res.parked.reset();
    finishFn(res, w.woken);
  }
  co_return alive;
}

namespace {

// Reads the body within the route's limit. False when the connection is no longer usable.
asio::awaitable<bool> readBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                               bhttp::request_parser<bhttp::string_body>& parser,
                               size_t limit, Request& req) {
  const auto& msg = parser.get();
  auto length = parser.content_length();
  if (length && *length > limit) {
    req.bodyTooLarge = true;
    co_return true;
  }
  parser.body_limit(limit);
  if (parser.is_done()) {
    co_return true;
  }
  if (beast::iequals(msg[bhttp::field::expect], "100-continue")) {
    bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, msg.version()};
    auto [ec, n] = co_await bhttp::async_write(stream, cont, kNoThrow);
    if (ec) {
      co_return false;
    }
  }
  auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kNoThrow);
  if (ec == bhttp::error::body_limit) {
    req.bodyTooLarge = true;
    co_return true;
  }
  if (ec) {
    co_return false;
  }
  req.body = std::move(parser.get().body());
  co_return true;
}

// Closes after an unread body: stop sending, then swallow what the client still sends for a
// moment, so it reads our answer instead of a reset connection.
asio::awaitable<void> lingeringClose(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  std::vector<char> scratch(64 * 1024);
  size_t total = 0;
  stream.expires_after(std::chrono::seconds(1));
  while (total < (16u << 20)) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), kNoThrow);
    if (ec) {
      break;
    }
    total += n;
  }
}

asio::awaitable<bool> writeResponse(beast::tcp_stream& stream,
                                    bhttp::response<bhttp::string_body>& msg, bool head) {
  if (head) {
    bhttp::response_serializer<bhttp::string_body> sr{msg};
    auto [ec, n] = co_await bhttp::async_write_header(stream, sr, kNoThrow);
    co_return !ec;
  }
  auto [ec, n] = co_await bhttp::async_write(stream, msg, kNoThrow);
  co_return !ec;
}

}  // namespace

asio::awaitable<void> HttpServer::Impl::session(tcp::socket sock, WakeHub::Lane* lane) {
  beast::error_code ignored;
  std::string remote = endpointText(sock.remote_endpoint(ignored));
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buffer;
  bool unreadBody = false;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // each route sets its own once the path is known
    stream.expires_after(options.readHeaderTimeout);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kNoThrow);
    if (ec) {
      break;
    }
    stream.expires_never();

    Request req;
    req.remoteAddr = remote;
    Response res;
    bool pathOk = fromHeader(parser.get(), req);
    const Route& route = router->match(req.method, req.path, req.params);
    bool keepAlive = parser.get().keep_alive();
    if (!co_await readBody(stream, buffer, parser, route.bodyLimit, req)) {
      break;
    }
    if (req.bodyTooLarge) {
      keepAlive = false;
      unreadBody = true;
    }
    if (!pathOk) {
      textReply(res, 400, "400 Bad Request\n");
      keepAlive = false;
    } else {
      co_await runHandler(route, req, res);
      if (res.parked && !co_await waitParked(stream, lane, res)) {
        break;
      }
    }
    auto msg = toMessage(res, parser.get().version(), keepAlive);
    if (!co_await writeResponse(stream, msg, req.method == "HEAD") || !keepAlive) {
      break;
    }
  }
  if (unreadBody) {
    co_await lingeringClose(stream);
  }
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

HttpServer::HttpServer(std::shared_ptr<const Router> router, WakeHub& hub, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(router), hub, options)) {}

HttpServer::~HttpServer() { stop(); }

Result<uint16_t> HttpServer::listen(std::string_view address) {
  auto hp = splitHostPort(address);
  if (!hp) {
    return fail(format("listen tcp %s: missing port in address", address));
  }
  auto& [host, port] = *hp;
  asio::io_context& ctx = *impl_->contexts[0];
  beast::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), 0);
  } else {
    tcp::resolver resolver(ctx);
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec || results.empty()) {
      return fail(format("listen tcp %s: %s", address, ec ? ec.message() : "no address"));
    }
    ep = results.begin()->endpoint();
  }
  char* end = nullptr;
  long portNum = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || portNum < 0 || portNum > 65535) {
    return fail(format("listen tcp %s: unknown port", address));
  }
  ep.port(static_cast<uint16_t>(portNum));

  auto acceptor = std::make_unique<tcp::acceptor>(ctx);
  auto open = [&](const tcp::endpoint& e) {
    acceptor->open(e.protocol(), ec);
    if (!ec && e.address().is_v6() && host.empty()) {
      acceptor->set_option(asio::ip::v6_only(false), ec);
    }
    if (!ec) {
      acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec) {
      acceptor->bind(e, ec);
    }
    if (!ec) {
      acceptor->listen(asio::socket_base::max_listen_connections, ec);
    }
  };
  open(ep);
  if (ec && host.empty()) {
    // No IPv6 on this machine: all IPv4 addresses instead.
    acceptor = std::make_unique<tcp::acceptor>(ctx);
    ec.clear();
    open(tcp::endpoint(tcp::v4(), ep.port()));
  }
  if (ec) {
    return fail(format("listen tcp %s: %s", address, ec.message()));
  }
  uint16_t bound = acceptor->local_endpoint().port();
  impl_->acceptor = std::move(acceptor);
  return bound;
}

void HttpServer::start() {
  Impl& s = *impl_;
  asio::co_spawn(*s.contexts[0], s.acceptLoop(), asio::detached);
  for (auto& ctx : s.contexts) {
    s.threads.emplace_back([c = ctx.get()] {
      auto guard = asio::make_work_guard(*c);
      c->run();
    });
  }
}

Status HttpServer::wait() {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->done; });
  return impl_->result;
}

void HttpServer::stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.stopped) {
      return;
    }
    s.stopped = true;
  }
  for (auto& ctx : s.contexts) {
    ctx->stop();
  }
  for (auto& t : s.threads) {
    t.join();
  }
  s.threads.clear();
  s.blocking->join();
  for (WakeHub::Lane* lane : s.lanes) {
    s.hub.removeLane(lane);
  }
  s.acceptor.reset();
  s.finish({});
}

}  // namespace lf::http
