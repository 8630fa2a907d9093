/*
 * Signs and checks visitor sessions and builds or checks the addresses used around sign-in.
 * issueSession() and validSession() both rest on authtoken::Sign: a cookie is verified by signing
 * its decoded claims again and comparing the whole text. The mapping's ID and epoch tie a session
 * to its mapping, so changing the epoch ends the sessions issued before.
 */
#include "standins/visitor.hpp"

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "base/crypto.hpp"
#include "lib/authtoken/authtoken.hpp"

namespace lf::standins {

namespace {

constexpr std::string_view kSessionKind = "visit";
constexpr int64_t kMaxSessionHours = 2160;

std::string queryComponent(std::string_view text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

}  // namespace

std::string sessionCookieName(std::string_view mappingID) {
  return "lf_visit_" + std::string(mappingID);
}

std::string issueSession(std::string_view key, const model::Mapping& m, std::string_view subject,
                         Time now) {
  // 5000 hours become 2160; 0 and negative values both end up as the 12-hour default.
  int64_t hours = std::clamp<int64_t>(m.Auth.SessionHours, 0, kMaxSessionHours);
  if (hours == 0) {
    hours = kDefaultSession.count();
  }
  return authtoken::Sign(key, m.ID, subject, kSessionKind, now.unixSeconds() + hours * 3600,
                         m.AuthEpoch);
}

bool validSession(std::string_view key, std::string_view value, const model::Mapping& m, Time now) {
  size_t dot = value.find('.');
  if (value.size() > authtoken::kMaxTokenLength || dot == std::string_view::npos) {
    return false;
  }
  // The claims are untrusted at this point and serve only as input for the signing below.
  auto claims = base64UrlDecode(value.substr(0, dot));
  authtoken::Token t;
  if (!claims || !json::decode(*claims, t)) {
    return false;
  }
  // Signing the decoded claims again gives the value back only when both the MAC and the
  // exact form of the claims are ours.
  std::string again = authtoken::Sign(key, t.Mapping, t.Sub, t.Kind, t.Exp, t.Epoch);
  // The expiry second itself is already too late.
  return constantTimeEquals(again, value) && t.Mapping == m.ID && t.Epoch == m.AuthEpoch &&
         now.unixSeconds() < t.Exp;
}

std::string signInAddress(std::string_view base, std::string_view mappingID,
                          std::string_view returnURL, std::string_view share) {
  while (base.ends_with('/')) {
    base.remove_suffix(1);
  }
  std::string out = std::string(base) + "/auth/r/" + queryComponent(mappingID) +
                    "?return=" + queryComponent(returnURL);
  if (!share.empty()) {
    out += "&share=" + queryComponent(share);
  }
  return out;
}

std::string safeReturnPath(std::string_view r) {
  bool printable = std::all_of(r.begin(), r.end(), [](char c) { return c > ' ' && c < 0x7f; });
  // Browsers read "//host" as an address on another host and treat a backslash like a slash, so
  // both forms would lead the visitor elsewhere.
  if (!printable || !r.starts_with('/') || r.starts_with("//") || r.starts_with("/\\")) {
    return "/";
  }
  return std::string(r);
}

}  // namespace lf::standins
