#include "base/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace lf {

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Reverse lookup: the 6-bit value of each character, or -1 when it is not in the alphabet.
using DecodeTable = std::array<int8_t, 256>;

// Evaluated at compile time for both tables. Filling with -1 first matters because a zeroed entry
// would read as the value of 'A'.
constexpr DecodeTable makeTable(std::string_view alphabet) {
  DecodeTable table{};
  table.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  }
  return table;
}

constexpr DecodeTable kStdTable = makeTable(kStdAlphabet);
constexpr DecodeTable kUrlTable = makeTable(kUrlAlphabet);

// Goes through unsigned char because plain char may be signed, and a byte such as 0xFF would then
// widen to 0xFFFFFFFF and spoil the neighbouring bits.
uint32_t byteAt(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

// Each 3 bytes become 24 bits and then 4 characters: "Man" is 0x4D616E, split into 19, 22, 5 and
// 46, which gives "TWFu".
std::string encode64(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = byteAt(bytes, i) << 16 | byteAt(bytes, i + 1) << 8 | byteAt(bytes, i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 0) {
    return out;
  }
  // One or two bytes are left, and the missing ones count as zero. One byte needs two characters
  // and two bytes need three, so padding, when asked for, adds two '=' or one: "M" becomes "TQ==".
  uint32_t v = byteAt(bytes, i) << 16 | (rest == 2 ? byteAt(bytes, i + 1) << 8 : 0);
  out += alphabet[v >> 18 & 63];
  out += alphabet[v >> 12 & 63];
  if (rest == 2) {
    out += alphabet[v >> 6 & 63];
  } else if (pad) {
    out += '=';
  }
  if (pad) {
    out += '=';
  }
  return out;
}

// Strict decoder: no white space, no characters outside the alphabet, padding exactly where
// the length calls for it (padded form) or nowhere (unpadded form). Unused low bits of the
// last character are ignored, as most decoders do.
std::optional<std::string> decode64(std::string_view text, const DecodeTable& table, bool padded) {
  if (padded) {
    if (text.size() % 4 != 0) {
      return std::nullopt;
    }
    // At most two '=' are removed. Any other stays in text and fails the table lookup, since '='
    // is in neither alphabet.
    if (text.ends_with("==")) {
      text.remove_suffix(2);
    } else if (text.ends_with('=')) {
      text.remove_suffix(1);
    }
  }
  // One character left over carries only 6 bits, less than a byte.
  if (text.size() % 4 == 1) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int8_t v = table[static_cast<unsigned char>(c)];
    if (v < 0) {
      return std::nullopt;
    }
    // At most 6 bits wait here before a character is added, so no more than 12 are live and the
    // 16-bit mask drops only bits already written.
    acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xFFFFu;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes takes an int length, so large requests are drawn in pieces.
  constexpr size_t kChunk = INT_MAX;
  for (size_t done = 0; done < n;) {
    size_t len = std::min(kChunk, n - done);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(len)) !=
        1) {
      std::fputs("fatal: the secure random source failed\n", stderr);
      std::abort();
    }
    done += len;
  }
  return out;
}

std::string randHex(size_t n) { return hexEncode(randomBytes(n)); }

std::string sha256(std::string_view data) {
  // Fetched once: an implicit fetch on every digest takes a lock shared by every thread, and
  // session cookies are hashed on every signed-in request.
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  std::string out(32, '\0');
  unsigned int len = 0;
  if (kSha256 == nullptr ||
      EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
                 kSha256, nullptr) != 1 ||
      len != out.size()) {
    // Only an allocation failure inside OpenSSL gets here; no caller could recover.
    std::fputs("fatal: SHA-256 failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string sha256Hex(std::string_view data) { return hexEncode(sha256(data)); }

std::string hmacSha256(std::string_view key, std::string_view data) {
  std::string out(32, '\0');
  size_t len = 0;
  // An empty key is a valid HMAC key; point at a byte so OpenSSL never sees a null key.
  static constexpr char kNoKey = 0;
  // An empty view may carry a null data pointer. The length passed is still key.size(), so kNoKey
  // adds nothing to the key.
  const char* keyData = key.empty() ? &kNoKey : key.data();
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, keyData, key.size(),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                reinterpret_cast<unsigned char*>(out.data()), out.size(), &len) == nullptr ||
      len != out.size()) {
    std::fputs("fatal: HMAC-SHA-256 failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string hexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0x0F];
  }
  return out;
}

std::optional<std::string> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    // One bad digit in either place rejects the whole text: "4g" gives 4 and -1, hence nullopt.
    int hi = hexValue(text[i]);
    int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string base64Encode(std::string_view bytes) { return encode64(bytes, kStdAlphabet, true); }

std::optional<std::string> base64Decode(std::string_view text) {
  return decode64(text, kStdTable, true);
}

std::string base64UrlEncode(std::string_view bytes) { return encode64(bytes, kUrlAlphabet, false); }

std::optional<std::string> base64UrlDecode(std::string_view text) {
  return decode64(text, kUrlTable, false);
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // The length test comes first because CRYPTO_memcmp reads a.size() bytes from both sides.
  if (a.size() != b.size()) {
    return false;
  }
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace lf
