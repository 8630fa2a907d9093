/*
 * Computes a six-digit time-based code in process with OpenSSL's HMAC, or reads one from an
 * external command through a pipe. The in-process path decodes the secret to raw key bytes, signs
 * the current step count and cuts the digits from the result. The two paths share no code or
 * state.
 */
#include "api/totp_codes.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <memory>

namespace lf::test {

namespace {

std::string fromBase32(const std::string& text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= '2' && c <= '7' ? c - '2' + 26 : -1;
    if (v < 0) {
      return "";
    }
    // Fewer than 8 bits wait here when 5 more arrive, so whatever is shifted out at the top was
    // already emitted. "MZ" gives 01100 11001: the byte 0x66, with two bits left over and dropped.
    buffer = (buffer << 5) | static_cast<unsigned>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

std::string totpCode(const std::string& secret, int64_t steps) {
  std::string key = fromBase32(secret);
  uint64_t counter = static_cast<uint64_t>(std::time(nullptr) / 30 + steps);
  std::array<unsigned char, 8> msg{};
  for (int i = 7; i >= 0; --i, counter >>= 8) {
    msg[static_cast<size_t>(i)] = static_cast<unsigned char>(counter & 0xFF);
  }
  std::array<unsigned char, 20> mac{};
  size_t len = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, key.data(), key.size(), msg.data(),
            msg.size(), mac.data(), mac.size(), &len);
  // The low four bits of the last byte give an offset of 0 to 15, so the four bytes read end at
  // index 18 at most, inside the 20-byte digest.
  unsigned offset = mac[19] & 0x0F;
  uint32_t bin = 0;
  for (unsigned i = 0; i < 4; ++i) {
    bin = (bin << 8) | mac[offset + i];
  }
  bin &= 0x7FFFFFFF;
  char code[7];
  std::snprintf(code, sizeof code, "%06u", bin % 1000000);
  return code;
}

std::optional<std::string> oathtoolCode(const std::string& secret) {
  // The secret goes into a command line, so only base32 text is passed on.
  if (secret.empty() ||
      secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567") != std::string::npos) {
    return std::nullopt;
  }
  std::string command = "oathtool --totp --base32 " + secret + " 2>/dev/null";
  struct Closer {
    void operator()(FILE* f) const { pclose(f); }
  };
  std::unique_ptr<FILE, Closer> pipe(popen(command.c_str(), "r"));
  if (!pipe) {
    return std::nullopt;
  }
  char line[32] = {};
  if (std::fgets(line, sizeof line, pipe.get()) == nullptr) {
    return std::nullopt;
  }
  std::string code(line);
  while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) {
    code.pop_back();
  }
  return code.size() == 6 ? std::optional(code) : std::nullopt;
}

}  // namespace lf::test
