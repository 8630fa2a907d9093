#pragma once
// A loopback port for a test's listener, picked by the system.

#include <cstdint>

namespace lf::test {

// A loopback port nothing listens on right now; 0 when none could be had.
uint16_t freePort();

}  // namespace lf::test
