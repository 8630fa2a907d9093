#pragma once
// What the browser tests share: the browser to drive and the server's options.

#include <cstdint>
#include <string>

#include "server/core/server.hpp"

namespace lf::test {

// Debian's Chromium, or the one LF_CHROMIUM names.
std::string chromium();

// The test server's options with a 2-second poll wait, so stand-in agents follow changes fast.
Options shortPolls();

}  // namespace lf::test
