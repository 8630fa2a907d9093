#include "base/http/sparefd.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace lf::http {

namespace {

constexpr int kDrainReads = 16;  // what the client sent first, so closing sends no reset

int openSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

SpareDescriptor::SpareDescriptor() : fd_(openSpare()) {}

SpareDescriptor::~SpareDescriptor() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

SpareDescriptor::Outcome SpareDescriptor::refuseOne(int listener, std::string_view reply) {
  if (fd_ < 0) {
    fd_ = openSpare();
    return Outcome::NoDescriptor;
  }
  ::close(fd_);
  int conn = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  Outcome outcome = conn >= 0                            ? Outcome::Refused
                    : errno == EMFILE || errno == ENFILE ? Outcome::NoDescriptor
                                                         : Outcome::NoneWaiting;
  if (conn >= 0) {
    char scratch[4096];
    for (int i = 0; i<kDrainReads&& ::recv(conn, scratch, sizeof scratch, 0)> 0; ++i) {
    }
    // A fresh connection's send buffer is empty: the whole reply fits at once.
    (void)::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::shutdown(conn, SHUT_WR);
    ::close(conn);
  }
  fd_ = openSpare();
  return outcome;
}

}  // namespace lf::http
