/*
 * Picks the browser the dashboard fixture starts and the options its test server runs with.
 */
#include "browser/browser_setup.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "api/harness.hpp"

namespace lf::test {

std::string chromium() {
  const char* given = std::getenv("LF_CHROMIUM");
  // An empty LF_CHROMIUM counts as unset.
  return given != nullptr && *given != '\0' ? given : "/usr/bin/chromium";
}

Options shortPolls() {
  Options o = TestServer::testOptions();
  o.PollWait = std::chrono::seconds(2);
  return o;
}

}  // namespace lf::test
