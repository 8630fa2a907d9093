/*
 * Converts bytes to base32 text and back through a small bit buffer. Encoding takes in eight bits
 * and gives out five at a time, decoding the reverse. In both, bits counts the low bits of buffer
 * still to be written, while older ones above them are masked off or shifted out.
 */
#include "base/base32.hpp"

#include <cstdint>

namespace lf {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= '2' && c <= '7') {
    return c - '2' + 26;
  }
  return -1;
}

}  // namespace

std::string base32Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kAlphabet[(buffer >> bits) & 0x1F];
    }
  }
  if (bits > 0) {
    // Zeros fill the last group: 0xFF gives 11111, '7', then the left-over 111 becomes 11100,
    // value 28, '4'.
    out += kAlphabet[(buffer << (5 - bits)) & 0x1F];
  }
  return out;
}

std::optional<std::string> base32Decode(std::string_view text) {
  // Lengths 1, 3 and 6 (mod 8) leave bits that belong to no whole byte.
  size_t rest = text.size() % 8;
  if (rest == 1 || rest == 3 || rest == 6) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(text.size() * 5 / 8);
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = valueOf(c);
    if (v < 0) {
      return std::nullopt;
    }
    buffer = (buffer << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace lf
