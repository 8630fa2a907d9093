#pragma once
// Seals secrets at rest with one master key: AES-256-GCM, stored as "enc1:" followed by the
// base64 of nonce, ciphertext and tag. A Box is immutable after New; Seal and Open may be
// called from any number of threads at once.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lf::secretbox {

// The marker that tells a sealed value from a plain one.
inline constexpr std::string_view kPrefix = "enc1:";

inline constexpr std::string_view kDamaged = "damaged secret";
inline constexpr std::string_view kWrongKey =
    "can't decrypt a stored secret: is LANTERFELL_MASTER_KEY the key it was saved with?";

// A new master key: 32 secure random bytes in padded standard base64 (44 characters).
std::string GenerateKey();

class Box;

// Builds a box from key text, trimmed of white space: base64 of 32 bytes, else 64 hex
// digits, else any other text, used as a pass phrase through SHA-256. Fails on empty text.
Result<Box> New(std::string_view key);

class Box {
 public:
  Box(const Box&) = default;
  Box& operator=(const Box&) = default;
  ~Box();

  // Empty text comes back empty; any other text, even one that begins with the prefix, is
  // sealed with a fresh random nonce, so sealing the same text twice gives different results.
  // Open of the result gives back exactly the text; a sealed text given here is sealed again.
  std::string Seal(std::string_view plain) const;
  // Text without the prefix is plain and comes back unchanged. Fails with kDamaged when the
  // sealed form is malformed, and with kWrongKey when it does not authenticate.
  Result<std::string> Open(std::string_view text) const;

 private:
  friend Result<Box> New(std::string_view key);
  using Key = std::array<unsigned char, 32>;
  explicit Box(const Key& key) : key_(key) {}

  Key key_;
};

}  // namespace lf::secretbox
