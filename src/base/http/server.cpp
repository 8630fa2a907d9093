#include "base/http/server.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.hpp"
#include "base/hostport.hpp"
#include "base/http/clientslots.hpp"
#include "base/http/conn.hpp"
#include "base/http/deadlines.hpp"
#include "base/http/lane.hpp"
#include "base/http/parser.hpp"
#include "base/http/sparefd.hpp"
#include "base/http/workpool.hpp"
#include "base/log.hpp"

namespace lf::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// The cores this process may run on (taskset, cgroup cpusets), not every core of the machine:
// more I/O threads than cores only adds switches between them.
size_t usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    return std::max(1, CPU_COUNT(&set));
  }
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr size_t kFirstRead = 512;  // parked connections keep their buffer: start small
// A client over its share of connections is told so on a few more, which close within
// seconds; beyond those its connections are closed unanswered.
constexpr size_t kRefusalsPerClient = 4;
constexpr std::string_view kTooManyConnections =
    "Too many open connections from your address. Close some and try again.\n";
constexpr std::string_view kOutOfDescriptors =
    "The server has too many open connections. Try again in a moment.\n";

// The whole answer to a connection refused for want of descriptors: sent by hand, since the
// connection gets no coroutine.
std::string outOfDescriptorsReply() {
  return format(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: %d\r\nRetry-After: 5\r\nConnection: close\r\n\r\n%s",
      kOutOfDescriptors.size(), kOutOfDescriptors);
}

bool outOfDescriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE;
}

uint64_t openFilesLimit() {
  rlimit lim{};
  return ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? static_cast<uint64_t>(lim.rlim_cur) : 0;
}

// True when the peer has closed its side (a pending read would see end of file).
bool peerClosed(tcp::socket& sock) {
  char b;
  ssize_t n = ::recv(sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Runs a handler's code; an exception becomes a plain 500 and a log line that names the route
// pattern, not the path (paths may hold tokens).
template <class F>
void guarded(std::string_view pattern, Response& res, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    logf("http: route %q: %s", pattern, e.what());
    res = Response{};
    textReply(res, 500, "internal server error\n");
  } catch (...) {
    logf("http: route %q: unknown exception", pattern);
    res = Response{};
    textReply(res, 500, "internal server error\n");
  }
}

// How often each I/O thread looks for connections past their limits: an eighth of the
// shortest limit, so none outlives its limit by much.
std::chrono::milliseconds sweepTick(const ServerOptions& o) {
  auto shortest = std::min({o.readHeaderTimeout, o.bodyTimeout, o.idleTimeout, o.writeTimeout,
                            std::chrono::milliseconds(1000)});
  return std::clamp(shortest / 8, std::chrono::milliseconds(10), std::chrono::milliseconds(125));
}

WorkPool::Limits limitsOf(PoolSize size, size_t cap) {
  size_t threads = cap != 0 ? std::min(size.threads, cap) : size.threads;
  return {std::max<size_t>(1, threads), size.queue, 0, 0};
}

// Keeps an I/O thread running whatever a completion handler throws; each throw costs only the
// operation it came from.
void runIoThread(asio::io_context& ctx) {
  auto guard = asio::make_work_guard(ctx);
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      logf("http: I/O thread: %s", e.what());
    } catch (...) {
      logf("http: I/O thread: unknown exception");
    }
  }
}

}  // namespace

struct HttpServer::Impl {
  std::shared_ptr<const Router> router;
  WakeHub& hub;
  ServerOptions options;
  // Held by connections and requests that live in the contexts below, so declared before them.
  ClientSlots connections;
  ClientSlots refusals{kRefusalsPerClient};
  ClientSlots hashingShares;  // unauthenticated hashing in flight, by client
  SpareDescriptor spare;
  const std::string shedReply = outOfDescriptorsReply();
  std::vector<std::unique_ptr<Deadlines>> deadlines;  // one per context

  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<WakeHub::Lane*> lanes;
  std::vector<std::thread> threads;
  // One pool per kind of slow work, indexed by Work; none for Work::Inline.
  std::array<std::unique_ptr<WorkPool>, kWorkKinds> pools;
  std::unique_ptr<tcp::acceptor> acceptor;
  size_t next = 0;

  std::mutex mu;  // guards done, stopped, result, and threads until stop() takes them
  std::condition_variable cv;
  bool done = false;
  bool stopped = false;
  Status result;

  Impl(std::shared_ptr<const Router> r, WakeHub& h, ServerOptions o)
      : router(std::move(r)),
        hub(h),
        options(o),
        connections(o.connectionsPerClient),
        hashingShares(std::max<size_t>(1, o.publicHashingPerClient) +
                      o.publicHashingQueuedPerClient) {
    size_t n = options.ioThreads != 0 ? options.ioThreads : usableCores();
    for (size_t i = 0; i < n; ++i) {
      deadlines.push_back(std::make_unique<Deadlines>(sweepTick(options)));
      contexts.push_back(std::make_unique<asio::io_context>(1));
      // A timer makes the context's reactor take its descriptors now, not at its first
      // connection, when none may be left and the accept loop would fail.
      asio::steady_timer{*contexts.back()};
      lanes.push_back(hub.addLane(contexts.back().get()));
    }
    size_t cap = options.poolThreadCap;
    WorkPool::Limits publicHashing = limitsOf(options.publicHashing, cap);
    publicHashing.perClientRunning = std::max<size_t>(1, options.publicHashingPerClient);
    publicHashing.perClientQueued = options.publicHashingQueuedPerClient;
    pools[index(Work::Hashing)] = std::make_unique<WorkPool>(limitsOf(options.hashing, cap));
    pools[index(Work::PublicHashing)] = std::make_unique<WorkPool>(publicHashing);
    pools[index(Work::Resolve)] = std::make_unique<WorkPool>(limitsOf(options.resolve, cap));
    pools[index(Work::Outbound)] = std::make_unique<WorkPool>(limitsOf(options.outbound, cap));
    WorkPool::Limits publicCalls = limitsOf(options.publicCalls, cap);
    publicCalls.perClientRunning = std::max<size_t>(1, options.publicCallsPerClient);
    publicCalls.perClientQueued = options.publicCallsQueuedPerClient;
    pools[index(Work::PublicCalls)] = std::make_unique<WorkPool>(publicCalls);
    pools[index(Work::Heavy)] = std::make_unique<WorkPool>(limitsOf(options.heavy, cap));
    pools[index(Work::Ingest)] = std::make_unique<WorkPool>(limitsOf(options.ingest, cap));
  }

  static size_t index(Work w) { return static_cast<size_t>(w); }
  static bool perClient(Work w) { return w == Work::PublicHashing || w == Work::PublicCalls; }

  void finish(Status st) {
    std::lock_guard lock(mu);
    if (!done) {
      done = true;
      result = std::move(st);
    }
    cv.notify_all();
  }

  asio::awaitable<void> acceptLoop() {
    bool starved = false;  // in a spell without descriptors
    uint64_t shed = 0;     // connections refused in it
    for (;;) {
      size_t i = next++ % contexts.size();
      auto [ec, sock] = co_await acceptor->async_accept(*contexts[i], kNoThrow);
      if (ec == asio::error::operation_aborted) {
        co_return;
      }
      if (outOfDescriptors(ec)) {
        // Temporary: refuse the waiting client through the spare, so that it hears something
        // instead of timing out, or pause when even the spare is gone.
        if (!starved) {
          starved = true;
          logf("http: out of file descriptors (limit %d): refusing new connections with 503",
               openFilesLimit());
        }
        auto outcome = spare.refuseOne(acceptor->native_handle(), shedReply);
        shed += outcome == SpareDescriptor::Outcome::Refused;
        if (outcome == SpareDescriptor::Outcome::NoDescriptor) {
          asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(50));
          co_await pause.async_wait(kNoThrow);
        }
        continue;
      }
      if (ec) {
        finish(fail(ec.message()));
        co_return;
      }
      if (starved) {
        logf("http: accepting connections again after refusing %d", shed);
        starved = false;
        shed = 0;
      }
      serveOrRefuse(std::move(sock), i);
    }
  }

  // Serves the connection within its client's share; past it, tells the client so on a few
  // connections and closes the rest at once.
  void serveOrRefuse(tcp::socket sock, size_t i) {
    std::string client = clientOf(sock);
    if (auto slot = connections.take(client)) {
      asio::co_spawn(*contexts[i],
                     session(std::move(sock), lanes[i], *deadlines[i], std::move(*slot)),
                     asio::detached);
    } else if (auto refusal = refusals.take(client)) {
      asio::co_spawn(*contexts[i], refuse(std::move(sock), *deadlines[i], std::move(*refusal)),
                     asio::detached);
    } else {
      beast::error_code ignored;
      sock.close(ignored);
    }
  }

  asio::awaitable<void> session(tcp::socket sock, WakeHub::Lane* lane, Deadlines& limits,
                                ClientSlots::Slot slot);
  asio::awaitable<void> refuse(tcp::socket sock, Deadlines& limits, ClientSlots::Slot slot);
  asio::awaitable<void> serve(Conn& c, WakeHub::Lane* lane);
  asio::awaitable<bool> nextRequest(Conn& c);
  asio::awaitable<void> runHandler(const Route& route, Request& req, Response& res,
                                   const std::string& client);
  enum class ParkEnd { Gone, TimedOut, Woken };
  asio::awaitable<ParkEnd> waitParked(Conn& c, WakeHub::Lane* lane, const Route& route,
                                      Response& res);
  asio::awaitable<void> afterWakeUps(Conn& c, WakeHub::Lane* lane);
};

asio::awaitable<void> HttpServer::Impl::runHandler(const Route& route, Request& req, Response& res,
                                                   const std::string& client) {
  auto call = [&] { guarded(route.pattern, res, [&] { route.handler(req, res); }); };
  if (route.work == Work::Inline) {
    call();
    co_return;
  }
  // The pool thread runs the handler, then resumes this coroutine on its I/O thread with one
  // post, so that the answer goes out before whatever the handler queued there (a change's
  // wake-up) rather than behind it.
  auto ex = co_await asio::this_coro::executor;
  WorkPool::Admit admit = WorkPool::Admit::Accepted;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto resume) {
        // Shared so that a refused job, dropped by the pool, leaves the resumption here.
        auto slot = std::make_shared<std::optional<decltype(resume)>>(std::move(resume));
        admit = pools[index(route.work)]->submit(
            perClient(route.work) ? std::string_view(client) : std::string_view(),
            [&call, ex, slot] {
              call();
              asio::post(ex, std::move(**slot));
            });
        if (admit != WorkPool::Admit::Accepted) {
          asio::post(ex, std::move(**slot));
        }
      },
      asio::use_awaitable);
  if (admit != WorkPool::Admit::Accepted) {
    int status = admit == WorkPool::Admit::ClientFull ? 429 : 503;
    guarded(route.pattern, res, [&] { router->busy()(req, res, status); });
  }
}

// Waits for the parked response's wake-up or time-out, or until the client went away. The
// connection waits on one thing at a time, which its lane cancels (lane.hpp): the socket
// becoming readable, and once a pipelined request sits unread in the socket, a timer of its own.
asio::awaitable<HttpServer::Impl::ParkEnd> HttpServer::Impl::waitParked(Conn& c,
                                                                        WakeHub::Lane* lane,
                                                                        const Route& route,
                                                                        Response& res) {
  Parked& p = *res.parked;
  tcp::socket& sock = c.socket;
  Waiter w;
  w.seen = p.seen;
  w.socket = &sock;
  lane->add(&w, Waiter::Clock::now() + p.timeout);
  if (hub.announced() > p.seen) {
    w.woken = true;
  }
  bool alive = true;
  std::optional<asio::steady_timer> pipelined;
  while (!w.ended()) {
    if (pipelined) {
      co_await pipelined->async_wait(kNoThrow);
      continue;
    }
    co_await sock.async_wait(tcp::socket::wait_read, kNoThrow);
    if (w.ended()) {
      break;
    }
    if (peerClosed(sock)) {
      alive = false;
      break;
    }
    // A request pipelined behind the poll: leave it in the socket and answer it afterwards.
    pipelined.emplace(c.socket.get_executor(), asio::steady_timer::time_point::max());
    w.timer = &*pipelined;
  }
  lane->remove(&w);
  if (!alive) {
    co_return ParkEnd::Gone;
  }
  auto finishFn = std::move(p.finish);
  res.parked.reset();
  guarded(route.pattern, res, [&] { finishFn(res, w.woken); });
  co_return w.woken ? ParkEnd::Woken : ParkEnd::TimedOut;
}

// Holds a connection answered by a wake-up until its thread has ended every wait of that
// wake-up (lane.hpp).
asio::awaitable<void> HttpServer::Impl::afterWakeUps(Conn& c, WakeHub::Lane* lane) {
  asio::steady_timer resume(c.socket.get_executor(), asio::steady_timer::time_point::max());
  lane->hold(&resume);
  co_await resume.async_wait(kNoThrow);
}

// Waits, within the idle limit, for the first byte of the next request on a kept-alive
// connection; false when none comes.
asio::awaitable<bool> HttpServer::Impl::nextRequest(Conn& c) {
  if (c.buffer.size() != 0) {
    co_return true;  // pipelined: already here
  }
  c.limit.after(options.idleTimeout);
  auto [ec, n] = co_await c.socket.async_read_some(
      c.buffer.prepare(std::max(kFirstRead, c.buffer.capacity())), kNoThrow);
  c.limit.never();
  c.buffer.commit(n);
  co_return !ec;
}

asio::awaitable<void> HttpServer::Impl::serve(Conn& c, WakeHub::Lane* lane) {
  for (bool first = true;; first = false) {
    if (!first && !co_await nextRequest(c)) {
      co_return;
    }
    Request req;
    req.remoteAddr = c.remote;
    RequestParser parser(req);
    c.limit.after(options.readHeaderTimeout);
    auto [ec, n] = co_await bhttp::async_read_header(c.socket, c.buffer, parser, kNoThrow);
    c.limit.never();
    if (ec) {
      co_await refuseUnreadable(c, ec);
      co_return;
    }
    const Route& route = router->match(req.method, req.path, req.params);
    bool keepAlive = parser.keep_alive();
    if (auto bodyError = co_await readBody(c, parser, route.bodyLimit, options.bodyTimeout, req)) {
      co_await refuseUnreadable(c, bodyError);
      co_return;
    }
    if (req.bodyTooLarge) {
      keepAlive = false;
      c.drainBeforeClose = true;
    }
    Response res;
    // Unauthenticated hashing counts against its client until its answer is ready, pause
    // included, so every answer holds the client's share for as long as any other.
    if (route.work == Work::PublicHashing) {
      c.hashingShare = hashingShares.take(c.client);
    }
    if (!parser.targetOk()) {
      textReply(res, 400, "400 Bad Request\n");
      keepAlive = false;
    } else if (route.work == Work::PublicHashing && !c.hashingShare) {
      guarded(route.pattern, res, [&] { router->busy()(req, res, 429); });
    } else {
      co_await runHandler(route, req, res, c.client);
    }
    unsigned version = parser.version();
    bool headOnly = req.method == "HEAD";
    ParkEnd parked = ParkEnd::TimedOut;
    if (res.parked) {
      // While it waits, the connection keeps only what the answer needs.
      req = Request{};
      if (c.buffer.size() == 0) {
        c.buffer.shrink_to_fit();
      }
      parked = co_await waitParked(c, lane, route, res);
      if (parked == ParkEnd::Gone) {
        co_return;
      }
    }
    c.hashingShare.reset();
    WireResponse msg = toWire(res, route.pattern, version, keepAlive);
    if (!co_await writeResponse(c, msg, headOnly, options.writeTimeout) || !keepAlive) {
      co_return;
    }
    if (parked == ParkEnd::Woken && lane->waking()) {
      co_await afterWakeUps(c, lane);
    }
  }
}

// The boundary of a connection: whatever happens inside ends this connection only.
asio::awaitable<void> HttpServer::Impl::session(tcp::socket sock, WakeHub::Lane* lane,
                                                Deadlines& limits, ClientSlots::Slot) {
  std::string remote;
  try {
    Conn c(std::move(sock), limits);
    remote = c.remote;
    co_await serve(c, lane);
    co_await closeConn(c);
  } catch (const std::exception& e) {
    logf("http: connection from %s closed: %s", remote, e.what());
  } catch (...) {
    logf("http: connection from %s closed: unknown exception", remote);
  }
}

asio::awaitable<void> HttpServer::Impl::refuse(tcp::socket sock, Deadlines& limits,
                                               ClientSlots::Slot) {
  try {
    Conn c(std::move(sock), limits);
    co_await refuseConnection(c, 429, kTooManyConnections);
  } catch (const std::exception& e) {
    logf("http: refusing a connection: %s", e.what());
  } catch (...) {
    logf("http: refusing a connection: unknown exception");
  }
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
      // The spare descriptor accepts by hand, which must not block.
      acceptor->native_non_blocking(true, ec);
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
  // Under the lock, so a stop() from another thread (a signal watcher) sees the threads.
  std::lock_guard lock(s.mu);
  if (s.stopped) {
    return;
  }
  asio::co_spawn(*s.contexts[0], s.acceptLoop(), asio::detached);
  for (size_t i = 0; i < s.contexts.size(); ++i) {
    asio::co_spawn(*s.contexts[i], s.deadlines[i]->sweep(), asio::detached);
  }
  for (auto& ctx : s.contexts) {
    s.threads.emplace_back([c = ctx.get()] { runIoThread(*c); });
  }
}

Status HttpServer::wait() {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->done; });
  return impl_->result;
}

void HttpServer::stop() {
  Impl& s = *impl_;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(s.mu);
    if (s.stopped) {
      return;
    }
    s.stopped = true;
    threads.swap(s.threads);
  }
  for (auto& ctx : s.contexts) {
    ctx->stop();
  }
  for (auto& t : threads) {
    t.join();
  }
  for (auto& pool : s.pools) {
    if (pool) {
      pool->stop();
    }
  }
  for (WakeHub::Lane* lane : s.lanes) {
    s.hub.removeLane(lane);
  }
  s.acceptor.reset();
  s.finish({});
}

}  // namespace lf::http
