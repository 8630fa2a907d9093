#include "browser/browser_setup.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "api/harness.hpp"

namespace lf::test {

std::string chromium() {
  const char* given = std::getenv("LF_CHROMIUM");
  return given != nullptr && *given != '\0' ? given : "/usr/bin/chromium";
}

Options shortPolls() {
  Options o = TestServer::testOptions();
  o.PollWait = std::chrono::seconds(2);
  return o;
}

uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace lf::test
