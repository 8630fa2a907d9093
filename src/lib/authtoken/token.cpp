#include <string>

#include "base/crypto.hpp"
#include "lib/authtoken/authtoken.hpp"

namespace lf::authtoken {

namespace {

// Unpadded URL-safe Base64 of the 32 bytes of an HMAC-SHA-256.
constexpr size_t kMacLength = 43;

std::string macOf(std::string_view key, std::string_view claims) {
  return base64UrlEncode(hmacSha256(key, claims));
}

std::unexpected<Error> refuse(std::string_view why) { return fail(std::string(why)); }

// Accepts only the exact text Sign writes, so no second spelling of the same claims (other
// key order, extra keys, white space, trailing bytes) can pass.
Result<Token> decodeClaims(std::string_view text) {
  auto claimsJSON = base64UrlDecode(text);
  Token t;
  if (!claimsJSON || !json::decode(*claimsJSON, t) || json::encode(t) != *claimsJSON) {
    return refuse(kBadClaims);
  }
  return t;
}

}  // namespace

std::string Sign(std::string_view key, std::string_view mappingID, std::string_view subject,
                 std::string_view kind, int64_t expiry, int64_t epoch) {
  Token t{std::string(mappingID), std::string(subject), std::string(kind), expiry, epoch};
  std::string claims = base64UrlEncode(json::encode(t));
  std::string mac = macOf(key, claims);
  return claims + "." + mac;
}

std::string Issue(std::string_view key, std::string_view mappingID, std::string_view subject,
                  int64_t epoch, Time now) {
  return Sign(key, mappingID, subject, kCallbackKind, now.unixSeconds() + kLifetime.count(), epoch);
}

Result<Token> Verify(std::string_view key, std::string_view token, std::string_view mappingID,
                     int64_t epoch, Time now) {
  // Without a key anyone could sign: HMAC under an empty key is easy to compute.
  if (key.empty()) {
    return refuse(kNoKey);
  }
  if (token.size() > kMaxTokenLength) {
    return refuse(kMalformed);
  }
  size_t dot = token.find('.');
  if (dot == std::string_view::npos || dot == 0 || token.size() - dot - 1 != kMacLength) {
    return refuse(kMalformed);
  }
  std::string_view claims = token.substr(0, dot);
  if (!constantTimeEquals(macOf(key, claims), token.substr(dot + 1))) {
    return refuse(kBadSignature);
  }
  auto t = decodeClaims(claims);
  if (!t) {
    return t;
  }
  if (now.unixSeconds() >= t->Exp) {
    return refuse(kExpired);
  }
  if (t->Kind != kCallbackKind) {
    return refuse(kWrongKind);
  }
  if (t->Mapping != mappingID) {
    return refuse(kWrongMapping);
  }
  if (t->Epoch != epoch) {
    return refuse(kRevoked);
  }
  return t;
}

}  // namespace lf::authtoken
