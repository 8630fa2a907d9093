/*
 * Turns a key of 16 bytes and a text into 64 bits: key and constants fill a state of four words,
 * the text is mixed in 8 bytes at a time, and the words are folded together. KeyedHash uses one
 * random key for the whole process, so its values differ between runs and must not be stored.
 */
#include "base/keyedhash.hpp"

#include <cstring>

#include "base/crypto.hpp"

namespace lf {

namespace {

uint64_t rotl(uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

// Puts p[0] in the lowest byte whatever the machine's byte order, and needs no alignment of p.
uint64_t load64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) {
    v = v << 8 | p[i];
  }
  return v;
}

struct SipState {
  uint64_t v0, v1, v2, v3;

  void rounds(int n) {
    for (int i = 0; i < n; ++i) {
      v0 += v1;
      v1 = rotl(v1, 13);
      v1 ^= v0;
      v0 = rotl(v0, 32);
      v2 += v3;
      v3 = rotl(v3, 16);
      v3 ^= v2;
      v0 += v3;
      v3 = rotl(v3, 21);
      v3 ^= v0;
      v2 += v1;
      v1 = rotl(v1, 17);
      v1 ^= v2;
      v2 = rotl(v2, 32);
    }
  }

  void absorb(uint64_t m) {
    v3 ^= m;
    rounds(2);
    v0 ^= m;
  }
};

const std::array<unsigned char, 16>& processKey() {
  // Initialising a local static is thread-safe, so concurrent first calls still agree on one key.
  static const std::array<unsigned char, 16> key = [] {
    std::array<unsigned char, 16> k{};
    std::string bytes = randomBytes(k.size());
    std::memcpy(k.data(), bytes.data(), k.size());
    return k;
  }();
  return key;
}

}  // namespace

uint64_t sipHash24(const std::array<unsigned char, 16>& key, std::string_view data) {
  uint64_t k0 = load64(key.data());
  uint64_t k1 = load64(key.data() + 8);
  SipState s{0x736f6d6570736575 ^ k0, 0x646f72616e646f6d ^ k1, 0x6c7967656e657261 ^ k0,
             0x7465646279746573 ^ k1};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t full = data.size() - data.size() % 8;
  for (size_t i = 0; i < full; i += 8) {
    s.absorb(load64(p + i));
  }
  // The top byte is the length modulo 256, the rest the leftover bytes: for 11 bytes, 0x0b on top
  // and bytes 8 to 10 in bits 0 to 23.
  uint64_t last = static_cast<uint64_t>(data.size()) << 56;
  for (size_t i = full; i < data.size(); ++i) {
    last |= static_cast<uint64_t>(p[i]) << (8 * (i - full));
  }
  s.absorb(last);
  s.v2 ^= 0xff;
  s.rounds(4);
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

size_t KeyedHash::operator()(std::string_view text) const noexcept {
  return static_cast<size_t>(sipHash24(processKey(), text));
}

}  // namespace lf
