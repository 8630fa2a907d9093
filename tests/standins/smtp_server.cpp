/*
 * Speaks the server side of SMTP over real sockets and records what clients send. One acceptor
 * thread polls the listener and starts a worker for each connection; the worker runs serve(),
 * which reads commands through a Link, answers by the configuration and writes into that
 * connection's Session. Sessions and the count of running workers are shared under mu, and
 * waitIdle() sleeps until that count is zero. Waits for connections and for input are cut into 50
 * ms polls, so both kinds of thread notice stop.
 */
#include "standins/smtp_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/crypto.hpp"
#include "standins/testcert.hpp"

namespace lf::test {

namespace {

// Both limits are tested before another read, so the buffer can pass them by up to one 4096-byte
// chunk.
constexpr size_t kMaxLine = 64 * 1024;
constexpr size_t kMaxData = 8 * 1024 * 1024;

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // toupper() is undefined for negative values, which a plain char above 0x7f can be.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// The address between the first "<" and the following ">", or the text after the colon.
std::string pathOf(const std::string& line) {
  size_t open = line.find('<');
  size_t close = line.find('>', open == std::string::npos ? 0 : open);
  if (open != std::string::npos && close != std::string::npos) {
    return line.substr(open + 1, close - open - 1);
  }
  size_t colon = line.find(':');
  return colon == std::string::npos ? std::string() : line.substr(colon + 1);
}

}  // namespace

struct SMTPStandIn::Impl {
  Config config;
  std::unique_ptr<TestCert> cert;
  SSL_CTX* ctx = nullptr;
  int listener = -1;
  uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::thread acceptor;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::deque<Session> sessions;  // guarded by mu
  size_t running = 0;            // guarded by mu
  // Needs no lock: the acceptor thread alone appends, and the destructor reads it after joining
  // that thread.
  std::vector<std::thread> workers;

  // One connection: the socket, TLS once it is on, and the bytes read but not yet used.
  struct Link {
    Impl& srv;
    size_t index;
    int fd;
    SSL* ssl = nullptr;
    std::string pending;

    // Reads what is there into `pending` (and the record); false on stop, close or error.
    bool readSome() {
      char buf[4096];
      while (!srv.stop) {
        // Bytes OpenSSL has already decrypted no longer show up in poll() on the socket, so they
        // are read at once; polling first could wait for input that has already come.
        if (ssl == nullptr || SSL_pending(ssl) == 0) {
          pollfd p{fd, POLLIN, 0};
          int r = ::poll(&p, 1, 50);
          if (r < 0 && errno != EINTR) {
            return false;
          }
          // A timeout or an interrupted poll goes round again, which is where stop is tested.
          if (r <= 0) {
            continue;
          }
        }
        int n = ssl != nullptr ? SSL_read(ssl, buf, sizeof buf)
                               : static_cast<int>(::recv(fd, buf, sizeof buf, 0));
        if (n <= 0) {
          return false;
        }
        pending.append(buf, static_cast<size_t>(n));
        std::lock_guard lock(srv.mu);
        srv.sessions[index].received.append(buf, static_cast<size_t>(n));
        return true;
      }
      return false;
    }

    bool readLine(std::string& line) {
      size_t end;
      // Bytes after the line stay in pending for the next call, so pipelined commands work:
      // "NOOP\r\nQUIT\r\n" yields "NOOP" and leaves "QUIT\r\n".
      while ((end = pending.find("\r\n")) == std::string::npos) {
        if (pending.size() > kMaxLine || !readSome()) {
          return false;
        }
      }
      line = pending.substr(0, end);
      pending.erase(0, end + 2);
      return true;
    }

    // The DATA payload up to and including its terminating line.
    bool readData(std::string& data) {
      for (;;) {
        // An empty message is just the final dot line, with no CRLF of its own before it, so the
        // search below would miss it.
        if (pending.starts_with(".\r\n")) {
          data = pending.substr(0, 3);
          break;
        }
        // The five bytes of the terminator are kept: for "Hi\r\n.\r\nQUIT\r\n" end is 2, data
        // takes 7 bytes and "QUIT\r\n" stays pending. Doubled leading dots are left as sent.
        if (size_t end = pending.find("\r\n.\r\n"); end != std::string::npos) {
          data = pending.substr(0, end + 5);
          break;
        }
        if (pending.size() > kMaxData || !readSome()) {
          return false;
        }
      }
      pending.erase(0, data.size());
      return true;
    }

    bool write(std::string_view text) {
      // A send may take only part of the text, so the rest is offered again. On a plain socket
      // MSG_NOSIGNAL makes a departed client an error return instead of a SIGPIPE that would end
      // the process.
      while (!text.empty()) {
        int n = ssl != nullptr
                    ? SSL_write(ssl, text.data(), static_cast<int>(text.size()))
                    : static_cast<int>(::send(fd, text.data(), text.size(), MSG_NOSIGNAL));
        if (n <= 0) {
          return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    }

    bool startTLS() {
      pending.clear();  // nothing sent before the handshake may count after it
      // Stored before the handshake so that the worker frees it even when SSL_accept() fails; the
      // session's tls flag is set only after success.
      ssl = SSL_new(srv.ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        return false;
      }
      std::lock_guard lock(srv.mu);
      srv.sessions[index].tls = true;
      return true;
    }

    // Holds the connection without answering until the client leaves or the stand-in stops.
    void stall() {
      while (readSome()) {
      }
    }

    // Runs f on this connection's record with mu held, so f must do no reading through the link:
    // readSome() takes the same non-recursive mutex.
    template <class F>
    void update(F f) {
      std::lock_guard lock(srv.mu);
      f(srv.sessions[index]);
    }

    bool tls() const { return ssl != nullptr; }
  };

  explicit Impl(Config c) : config(std::move(c)) {
    if (config.implicitTLS || config.offerStartTLS) {
      cert = std::make_unique<TestCert>();
      ctx = SSL_CTX_new(TLS_server_method());
      if (ctx == nullptr ||
          SSL_CTX_use_certificate_file(ctx, cert->certFile().c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx, cert->keyFile().c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("smtp stand-in: TLS set-up failed");
      }
    }
    // The socket listens before the thread starts, so once the constructor returns the port is
    // known and clients can already connect.
    listen();
    acceptor = std::thread([this] { acceptLoop(); });
  }

  ~Impl() {
    // The order matters: once the acceptor is joined no new worker can appear, and only after the
    // workers are joined may the TLS context they use be released.
    stop = true;
    acceptor.join();
    for (auto& t : workers) {
      t.join();
    }
    ::close(listener);
    if (ctx != nullptr) {
      SSL_CTX_free(ctx);
    }
  }

  void listen() {
    sockaddr_storage addr{};
    socklen_t len;
    bool v6 = config.host.find(':') != std::string::npos;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      inet_pton(AF_INET6, config.host.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      inet_pton(AF_INET, config.host.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    listener = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port in addr is still zero, so the kernel picks a free one and getsockname() reads it
    // back. len goes in as the address size and may be rewritten by that call.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error(std::string("smtp stand-in: listen: ") + std::strerror(errno));
    }
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  }

  void acceptLoop() {
    while (!stop) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) {
        continue;
      }
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      // A handshake or record that never completes gives up instead of blocking the stop.
      timeval limit{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      size_t index;
      {
        // The record and the count are added together before the worker starts, so its index is
        // valid from the first read and waitIdle() cannot miss an accepted connection.
        std::lock_guard lock(mu);
        index = sessions.size();
        sessions.emplace_back();
        ++running;
      }
      workers.emplace_back([this, fd, index] {
        Link link{*this, index, fd, nullptr, {}};
        serve(link);
        if (link.ssl != nullptr) {
          SSL_shutdown(link.ssl);
          SSL_free(link.ssl);
        }
        ::close(fd);
        std::lock_guard lock(mu);
        --running;
        changed.notify_all();
      });
    }
  }

  // With the default refuseAt this is true for Step::None, so callers must rule that step out
  // first.
  bool refuses(Step step) const { return config.refuseAt == step; }
  std::string refusal() const { return config.refusal + "\r\n"; }

  // The step a command opens; STARTTLS counts only where it is on offer.
  Step stepOf(const std::string& verb, bool tls) const {
    if (verb == "EHLO" || verb == "HELO") {
      return Step::Hello;
    }
    if (verb == "STARTTLS" && config.offerStartTLS && !tls) {
      return Step::StartTLS;
    }
    if (verb == "AUTH") {
      return Step::Auth;
    }
    if (verb == "MAIL") {
      return Step::Mail;
    }
    if (verb == "RCPT") {
      return Step::Rcpt;
    }
    return verb == "DATA" ? Step::Data : Step::None;
  }

  std::string ehloReply(bool tls) const {
    std::string reply = "250-standin.test\r\n250-8BITMIME\r\n";
    if (config.offerStartTLS && !tls) {
      reply += "250-STARTTLS\r\n";
    }
    // A space instead of a hyphen after the code marks the last line of a multi-line reply.
    return reply + "250 AUTH PLAIN\r\n";
  }

  bool authenticate(Link& link, const std::string& line) {
    link.update([&](Session& s) { s.authInClear = s.authInClear || !link.tls(); });
    // "AUTH PLAIN " is 11 characters, so the rest is the initial response. Without one, an empty
    // 334 challenge asks for it on the next line.
    std::string response = line.size() > 11 ? line.substr(11) : std::string();
    if (response.empty() && (!link.write("334 \r\n") || !link.readLine(response))) {
      return false;
    }
    auto plain = base64Decode(response);
    // PLAIN is authorization identity, NUL, user, NUL, password. For user "u" and password "p"
    // both "\0u\0p" and "u\0u\0p" pass; with no user configured, nothing does.
    std::string want = std::string(1, '\0') + config.user + '\0' + config.pass;
    bool ok = plain && !config.user.empty() && (*plain == want || *plain == config.user + want);
    if (ok) {
      link.update([](Session& s) { s.authenticated = true; });
    }
    return link.write(ok ? "235 2.7.0 Authenticated\r\n" : "535 5.7.8 Bad credentials\r\n");
  }

  void serve(Link& link) {
    // Comes before implicit TLS too, so a stalled client gets neither a handshake nor a greeting.
    if (config.stall == Stall::BeforeGreeting) {
      link.stall();
      return;
    }
    if (config.implicitTLS && !link.startTLS()) {
      return;
    }
    if (!link.write(refuses(Step::Greeting) ? refusal() : "220 standin.test ESMTP\r\n")) {
      return;
    }
    bool authed = false, haveRcpt = false;
    std::string line;
    while (link.readLine(line)) {
      std::string verb = upper(line.substr(0, line.find(' ')));
      bool ok = true;
      // Refusals are decided before the command is handled, so a refused RCPT is not recorded as a
      // recipient and does not open the way to DATA. The connection stays up after the refusal
      // line.
      if (Step step = stepOf(verb, link.tls()); step != Step::None && refuses(step)) {
        ok = link.write(refusal());
      } else if (verb == "EHLO") {
        ok = link.write(ehloReply(link.tls()));
      } else if (verb == "HELO" || verb == "NOOP" || verb == "RSET") {
        ok = link.write("250 OK\r\n");
      } else if (verb == "STARTTLS" && config.offerStartTLS && !link.tls()) {
        ok = link.write("220 2.0.0 Ready to start TLS\r\n") && link.startTLS();
      } else if (verb == "AUTH" && upper(line).starts_with("AUTH PLAIN")) {
        ok = authenticate(link, line);
        link.update([&](Session& s) { authed = s.authenticated; });
      } else if (verb == "MAIL") {
        if (!config.user.empty() && !authed) {
          ok = link.write("530 5.7.0 Authentication required\r\n");
        } else {
          link.update([&](Session& s) { s.mailFrom = pathOf(line); });
          ok = link.write("250 2.1.0 OK\r\n");
        }
      } else if (verb == "RCPT") {
        link.update([&](Session& s) { s.rcptTo.push_back(pathOf(line)); });
        haveRcpt = true;
        ok = link.write("250 2.1.5 OK\r\n");
      } else if (verb == "DATA" && haveRcpt) {
        std::string data;
        ok = link.write("354 End data with <CR><LF>.<CR><LF>\r\n") && link.readData(data);
        if (ok) {
          // Recorded before the stall or the final reply, so a message that is then refused or
          // left unanswered still appears in the session.
          link.update([&](Session& s) { s.data.push_back(data); });
          if (config.stall == Stall::AfterData) {
            link.stall();
            return;
          }
          ok = link.write(refuses(Step::Message) ? refusal() : "250 2.0.0 Queued\r\n");
        }
      } else if (verb == "QUIT") {
        // Set before the reply, so a client that has seen the 221 finds it in sessions().
        link.update([](Session& s) { s.quit = true; });
        link.write("221 2.0.0 Bye\r\n");
        return;
      } else {
        ok = link.write("502 5.5.2 Command not recognised\r\n");
      }
      if (!ok) {
        return;
      }
    }
  }
};

SMTPStandIn::SMTPStandIn(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}
SMTPStandIn::~SMTPStandIn() = default;

uint16_t SMTPStandIn::port() const { return impl_->port; }

const std::string& SMTPStandIn::caFile() const {
  // Gives the returned reference something lasting to refer to when no TLS is configured.
  static const std::string none;
  return impl_->cert ? impl_->cert->certFile() : none;
}

std::vector<SMTPStandIn::Session> SMTPStandIn::sessions() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->sessions.begin(), impl_->sessions.end()};
}

// Counts accepted connections only, so it returns true at once when none has been accepted yet.
bool SMTPStandIn::waitIdle() const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, std::chrono::seconds(10),
                                 [this] { return impl_->running == 0; });
}

}  // namespace lf::test
