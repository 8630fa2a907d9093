/*
 * Opens loopback sockets and turns requests and answers into text and back, keeping no state
 * between calls. A caller starts a connect, waits until the socket is writable, checks the
 * outcome, sends a request text, and appends what it receives to its own buffer. It parses that
 * buffer until an answer comes out, then erases the answer's length from the front.
 */
#include "agents/wire.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace lf::bench {

int startConnect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  // Sends small requests at once instead of holding them back until earlier data is acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EINPROGRESS is the usual result on a non-blocking socket and means the connect is under way.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connectError(int fd) {
  // Reading SO_ERROR also clears it, so the outcome can be fetched once.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    return errno;
  }
  return err;
}

std::string getRequest(std::string_view path, std::string_view token, int64_t version) {
  std::string r = "GET ";
  r += path;
  r += "?v=" + std::to_string(version) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ";
  r += token;
  r += "\r\n\r\n";
  return r;
}

std::string postRequest(std::string_view path, std::string_view token, std::string_view body) {
  std::string r = "POST ";
  r += path;
  r += " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ";
  r += token;
  r += "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size());
  r += "\r\n\r\n";
  r += body;
  return r;
}

namespace {

// Folds only a, so b must already be in lower case, as kName is.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) {
      return false;
    }
  }
  return true;
}

// The Content-Length of a header block, 0 when it names none.
size_t contentLength(std::string_view header) {
  constexpr std::string_view kName = "content-length:";
  size_t at = 0;
  // Each step lands just after a line break, so the status line is never matched.
  while ((at = header.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    if (header.size() - at >= kName.size() && equalFold(header.substr(at, kName.size()), kName)) {
      std::string_view v = header.substr(at + kName.size());
      while (!v.empty() && v.front() == ' ') {
        v.remove_prefix(1);
      }
      size_t n = 0;
      std::from_chars(v.data(), v.data() + v.size(), n);
      return n;
    }
  }
  return 0;
}

}  // namespace

std::optional<Answer> parseAnswer(std::string_view buf) {
  size_t end = buf.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    return std::nullopt;
  }
  Answer a;
  // Twelve bytes hold the prefix and a three-digit status. Otherwise the whole buffer becomes the
  // length, so the caller discards it all.
  if (!buf.starts_with("HTTP/1.1 ") || buf.size() < 12) {
    a.status = -1;
    a.length = buf.size();
    return a;
  }
  std::from_chars(buf.data() + 9, buf.data() + 12, a.status);
  std::string_view header = buf.substr(0, end + 2);
  size_t bodyLength = contentLength(header);
  // For a 15-byte status line and "Content-Length: 5", end is 34 and the length 34 + 4 + 5 = 43.
  a.length = end + 4 + bodyLength;
  if (buf.size() < a.length) {
    return std::nullopt;
  }
  // The body points into the caller's buffer, so use it before erasing or appending there.
  a.body = buf.substr(end + 4, bodyLength);
  return a;
}

int64_t versionOf(std::string_view body) {
  constexpr std::string_view kKey = "\"version\":";
  size_t at = body.find(kKey);
  if (at == std::string_view::npos) {
    return -1;
  }
  // Stays -1 unless a number follows the colon directly, since from_chars skips no spaces.
  int64_t v = -1;
  std::from_chars(body.data() + at + kKey.size(), body.data() + body.size(), v);
  return v;
}

}  // namespace lf::bench
