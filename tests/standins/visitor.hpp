#pragma once
// The stand-in edge's side of visitor sign-in: its own session cookie (the claims of a hand-off
// token, signed under a key the edge keeps to itself, so neither can stand in for the other),
// the server's sign-in address it sends visitors to, and the check on the callback's return
// path. Pure functions; the clock is passed in.

#include <chrono>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "lib/model/network.hpp"

namespace lf::standins {

// Used when a mapping's sessionHours is 0.
inline constexpr std::chrono::hours kDefaultSession{12};

// Browsers keep cookies per host and not per port, and every mapping is served on 127.0.0.1,
// so each mapping's session cookie has its own name.
std::string sessionCookieName(std::string_view mappingID);

// A session of the visitor for the mapping at its current epoch, for its sessionHours.
std::string issueSession(std::string_view key, const model::Mapping& m, std::string_view subject,
                         Time now);

// True when the value is a session signed under key for this mapping at its current epoch and
// not yet expired.
bool validSession(std::string_view key, std::string_view value, const model::Mapping& m, Time now);

// The server's sign-in page for the mapping: base + "/auth/r/" + id, with the visitor's full
// address as "return" and, when the visitor came with a share link, its token as "share".
std::string signInAddress(std::string_view base, std::string_view mappingID,
                          std::string_view returnURL, std::string_view share);

// The callback's "r" when it is a path on this host (begins with "/" but not "//" or "/\",
// printable ASCII only); otherwise "/".
std::string safeReturnPath(std::string_view r);

}  // namespace lf::standins
