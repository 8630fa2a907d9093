/*
 * Opens the listening socket in one pass and reports any failed step with the same exception,
 * prefixed by the caller's name.
 */
#include "standins/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace lf::standins {

LoopbackListener listenOnLoopback(int backlog, const char* who) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still zero, so bind picks a free one; getsockname then writes the chosen
  // port back into addr.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(fd, backlog) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) {
      close(fd);
    }
    throw std::runtime_error(std::string(who) + ": cannot listen on 127.0.0.1");
  }
  return {fd, ntohs(addr.sin_port)};
}

}  // namespace lf::standins
