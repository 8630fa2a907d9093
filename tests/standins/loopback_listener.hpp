#pragma once
// A listening TCP socket on 127.0.0.1 at a free port, for the raw-socket stand-ins.

#include <cstdint>

namespace lf::standins {

struct LoopbackListener {
  int fd = -1;
  uint16_t port = 0;
};

// Throws when no socket can listen (a stand-in that cannot start fails its test at once); the
// caller closes the descriptor.
LoopbackListener listenOnLoopback(int backlog, const char* who);

}  // namespace lf::standins
