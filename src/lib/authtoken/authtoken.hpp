#pragma once
// Visitor hand-off tokens: the server signs a short-lived token with the key it shares with
// one edge, and that edge checks it at its callback path before signing the visitor in. The
// server only signs; the edge side verifies. All functions are reentrant.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/json/codec.hpp"
#include "base/time.hpp"

namespace lf::authtoken {

// The signed claims, encoded with their keys in this order.
struct Token {
  std::string Mapping;  // the mapping the visitor may open
  std::string Sub;      // who the visitor proved to be
  std::string Kind;
  int64_t Exp = 0;    // expiry in whole Unix seconds
  int64_t Epoch = 0;  // the mapping's revocation epoch at issue
};

constexpr auto fieldsOf(const Token*) {
  return std::tuple{json::field("m", &Token::Mapping), json::field("sub", &Token::Sub),
                    json::field("k", &Token::Kind), json::field("exp", &Token::Exp),
                    json::field("ep", &Token::Epoch)};
}

// The only kind the server issues: the hand-off to the edge's callback.
inline constexpr std::string_view kCallbackKind = "cb";
inline constexpr std::chrono::seconds kLifetime{120};
// The path every web mapping of an edge answers for the hand-off.
inline constexpr std::string_view kCallbackPath = "/.lanterfell/callback";
// Longer token text is refused before any decoding or MAC work.
inline constexpr size_t kMaxTokenLength = 4096;

// The claims as compact JSON in unpadded URL-safe Base64, ".", and the HMAC-SHA-256 of that
// Base64 text keyed with the key text as given (its characters, not the bytes they encode).
std::string Sign(std::string_view key, std::string_view mappingID, std::string_view subject,
                 std::string_view kind, int64_t expiry, int64_t epoch);

// A callback token that expires kLifetime after now.
std::string Issue(std::string_view key, std::string_view mappingID, std::string_view subject,
                  int64_t epoch, Time now);

// The address that hands a visitor to the edge: the return address's scheme and host (with
// its port, if it names one), kCallbackPath, "?t=" the token and "&r=" the return address's
// path and query, escaped as a query component. Fails on an address that is not an absolute
// http or https address with a host.
Result<std::string> CallbackAddress(std::string_view returnAddress, std::string_view token);

// Refusals by Verify, one per check, so a caller can tell them apart.
inline constexpr std::string_view kNoKey = "no token key is set";
inline constexpr std::string_view kMalformed = "malformed token";
inline constexpr std::string_view kBadSignature = "token signature does not match";
inline constexpr std::string_view kBadClaims = "token claims are not in the signed form";
inline constexpr std::string_view kWrongKind = "token is not a callback token";
inline constexpr std::string_view kWrongMapping = "token is for another mapping";
inline constexpr std::string_view kRevoked = "token was signed before a sign-out";
inline constexpr std::string_view kExpired = "token has expired";

// Checks a callback token as the edge must before it signs a visitor in: the MAC under key,
// claims in exactly the form Sign writes, kind kCallbackKind, the expected mapping, the
// mapping's current epoch and an expiry after now. Returns the claims or the first refusal.
Result<Token> Verify(std::string_view key, std::string_view token, std::string_view mappingID,
                     int64_t epoch, Time now);

}  // namespace lf::authtoken
