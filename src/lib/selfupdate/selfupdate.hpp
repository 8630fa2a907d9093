#pragma once
// Self-update from a release server: asks for the newest release of an application, downloads
// the archive built for this system, checks it against the release's checksum list, unpacks the
// executable, checks that it starts and reports the expected version, puts it in place of the
// running one and restarts into it. Holds no shared state: every call works on its own copy of
// the configuration, so calls may run on any thread (but never two installs at once).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/http/client.hpp"

namespace lf::selfupdate {

// One progress step. Pct -1 leaves the percentage as it was; an empty Line adds no line.
struct Event {
  std::string Stage;
  int64_t Pct = -1;
  std::string Line;
};

struct Config {
  std::string Server;   // base address of the release server, scheme included
  std::string Repo;     // owner "/" repository name
  std::string App;      // application name in asset names and in the version check
  std::string Current;  // the running version
  std::chrono::milliseconds Interval{0};  // between periodic checks; 0: 6 hours
  std::function<void(const std::string&)> Logf{};
  std::function<void(const Event&)> Progress{};
  // Settings of every request; a zero timeout means 5 minutes.
  http::ClientOptions HTTP{.timeout = std::chrono::milliseconds(0)};
  std::string GOOS;     // empty: this build's system word
  std::string GOARCH;   // empty: this build's processor word
  std::string ExePath;  // empty: the running executable, links resolved
  std::function<Status(const std::string& path, const std::string& tag)> Verify{};
  std::function<Status(const std::string& path)> Restart{};
  // How long the default Verify lets the new executable run; 0: 15 seconds.
  std::chrono::milliseconds VerifyTimeout{0};
  // Asked before each periodic check; false skips that one (another process makes it).
  // Empty: every check is made.
  std::function<bool()> Due{};
};

// What ends a call early: a stop request, or a deadline for the whole call.
struct Context {
  std::stop_token stop{};
  std::optional<std::chrono::steady_clock::time_point> deadline{};
};

// The answer of Check.
struct Latest {
  std::string Tag;
  bool Newer = false;
};

// The periodic task; returns when the context ends or updating is impossible here.
void Run(const Context& ctx, Config cfg);
// One full check and install; the installed tag, empty when nothing was installed. A tag with
// an error means installed but not restarted.
struct Installed {
  std::string Tag;
  Status Outcome;
};
Installed CheckOnce(const Context& ctx, Config cfg);
// Only asks whether a newer release exists.
Result<Latest> Check(const Context& ctx, Config cfg);
// Replaces this process with the executable at path, with the same arguments and environment.
Status Restart(const std::string& path);

// ---- the pieces, exposed for their tests ----

// "v" and three decimal numbers, nothing else.
bool isReleaseVersion(std::string_view v);
// Both must be release versions.
bool newerVersion(std::string_view candidate, std::string_view current);
// The expected digest of the named file in a checksum list, lower case; none when unlisted.
std::optional<std::string> checksumFor(std::string_view list, std::string_view name);
// The executable `app` out of a gzip-compressed tar (or zip) archive: the first regular file
// "<folder>/<app>". Reads at most `limit` bytes of it.
Result<std::string> unpackExecutable(std::string_view archive, std::string_view app, size_t limit);
// Runs the executable with "-version" and compares what it prints with "<app> <tag>".
Status verifyVersion(const std::string& path, const std::string& app, const std::string& tag,
                     std::chrono::milliseconds timeout);

}  // namespace lf::selfupdate
