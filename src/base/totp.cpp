/*
 * Computes one-time codes from a key and a counter, and checks a given code against the time steps
 * around a moment. totpMatch decodes the secret, derives the step from the time and asks hotp for
 * each candidate's code. It records nothing, so the same code matches again while its step is
 * within reach.
 */
#include "base/totp.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "base/base32.hpp"
#include "base/crypto.hpp"

namespace lf {

namespace {

constexpr size_t kCodeDigits = 6;
constexpr uint32_t kCodeModulus = 1000000;

std::array<unsigned char, 20> hmacSha1(std::string_view key,
                                       const std::array<unsigned char, 8>& msg) {
  std::array<unsigned char, 20> out{};
  size_t len = 0;
  // An empty key is a valid HMAC key; point at a byte so OpenSSL never sees a null key.
  static constexpr char kNoKey = 0;
  const char* keyData = key.empty() ? &kNoKey : key.data();
  // A failed or short MAC ends the process, so no code is ever made from a partly filled buffer.
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, keyData, key.size(), msg.data(),
                msg.size(), out.data(), out.size(), &len) == nullptr ||
      len != out.size()) {
    std::fputs("fatal: HMAC-SHA-1 failed\n", stderr);
    std::abort();
  }
  return out;
}

}  // namespace

std::string hotp(std::string_view key, uint64_t counter) {
  std::array<unsigned char, 8> msg{};
  for (size_t i = 0; i < msg.size(); ++i) {
    // Writes the counter big-endian, as HOTP requires: counter 1 gives seven zero bytes and then
    // 1.
    msg[msg.size() - 1 - i] = static_cast<unsigned char>(counter >> (8 * i));
  }
  auto mac = hmacSha1(key, msg);
  // The low four bits give an offset of 0 to 15, so the four bytes read end at index 18 at most,
  // inside the 20-byte MAC.
  size_t offset = mac[mac.size() - 1] & 0x0F;
  uint32_t bin = (static_cast<uint32_t>(mac[offset] & 0x7F) << 24) |
                 (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                 (static_cast<uint32_t>(mac[offset + 2]) << 8) |
                 static_cast<uint32_t>(mac[offset + 3]);
  std::string code(kCodeDigits, '0');
  uint32_t value = bin % kCodeModulus;
  // Fills from the right, so leading zeros stay: 42 becomes "000042".
  for (size_t i = kCodeDigits; i > 0; --i) {
    code[i - 1] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return code;
}

int64_t totpStep(int64_t unixSeconds) {
  // Floor division, so times before the epoch (never in practice) still step evenly.
  int64_t step = unixSeconds / kTOTPStepSeconds;
  // For -1 the quotient is 0 and the remainder -1, giving step -1.
  return unixSeconds % kTOTPStepSeconds < 0 ? step - 1 : step;
}

std::optional<int64_t> totpMatch(std::string_view secret, std::string_view code,
                                 int64_t unixSeconds) {
  auto key = base32Decode(secret);
  if (!key || code.size() != kCodeDigits) {
    return std::nullopt;
  }
  int64_t now = totpStep(unixSeconds);
  std::optional<int64_t> found;
  for (int64_t step : {now - 1, now, now + 1}) {
    bool same = constantTimeEquals(hotp(*key, static_cast<uint64_t>(step)), code);
    // The loop goes on after a match, and the earliest matching step is kept.
    if (same && !found) {
      found = step;
    }
  }
  return found;
}

bool totpOK(std::string_view secret, std::string_view code, int64_t unixSeconds) {
  return totpMatch(secret, code, unixSeconds).has_value();
}

}  // namespace lf
