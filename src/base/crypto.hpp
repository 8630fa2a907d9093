#pragma once
// Small cryptographic and encoding helpers on OpenSSL: secure random bytes, SHA-256,
// HMAC-SHA-256, hexadecimal and base64 text. Stateless and safe to call from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lf {

// n bytes from the system's secure random source. Aborts if the source fails, since no
// secret may ever be made from weak randomness.
std::string randomBytes(size_t n);
// n random bytes as 2n lowercase hexadecimal characters.
std::string randHex(size_t n);

std::string sha256(std::string_view data);     // 32 raw bytes
std::string sha256Hex(std::string_view data);  // 64 lowercase hexadecimal characters
// HMAC-SHA-256 of data under key, the key taken byte for byte as given: 32 raw bytes.
std::string hmacSha256(std::string_view key, std::string_view data);

std::string hexEncode(std::string_view bytes);  // lowercase
// Accepts either case; nullopt for odd length or a non-hex character.
std::optional<std::string> hexDecode(std::string_view text);

std::string base64Encode(std::string_view bytes);  // standard alphabet, padded
// Standard alphabet with padding required; nullopt on anything else (white space, a stray
// '=', a length that is not a multiple of 4).
std::optional<std::string> base64Decode(std::string_view text);
std::string base64UrlEncode(std::string_view bytes);  // URL-safe alphabet, no padding
// URL-safe alphabet; padding is refused.
std::optional<std::string> base64UrlDecode(std::string_view text);

// Compares in time that depends only on the length; different lengths are unequal.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace lf
