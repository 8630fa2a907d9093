/*
 * Matches request paths against a fixed list of dashboard pages and fills responses with HTML
 * under headers that forbid caching, framing and content sniffing.
 */
#include "server/http/pages.hpp"

#include <algorithm>
#include <array>

namespace lf {

namespace {

// Too small a size does not compile; too large a one leaves empty entries that would match an
// empty path.
constexpr std::array<std::string_view, 17> kDashboardPaths = {
    "/",
    "/apps",
    "/resources",
    "/sites",
    "/domains",
    "/mail-egress",
    "/alerts",
    "/access",
    "/logs",
    "/account",
    "/server/edges",
    "/server/organizations",
    "/server/users",
    "/server/sso",
    "/server/settings",
    "/server/alerts",
    "/server/audit",
};

}  // namespace

// The match is exact: "/apps" is found, "/apps/" is not.
bool isDashboardPath(std::string_view path) {
  return std::find(kDashboardPaths.begin(), kDashboardPaths.end(), path) != kDashboardPaths.end();
}

void servePage(http::Response& res, std::string_view page) {
  res.status = 200;
  res.headers.set("Content-Type", "text/html; charset=utf-8");
  res.headers.set("Cache-Control", "no-store");
  res.headers.set("X-Frame-Options", "DENY");
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.headers.set("Referrer-Policy", "no-referrer");
  // Inline scripts and styles are allowed; other content must come from this origin.
  res.headers.set("Content-Security-Policy",
                  "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' "
                  "'unsafe-inline'; frame-ancestors 'none'");
  res.body = std::string(page);
}

}  // namespace lf
