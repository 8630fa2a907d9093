/*
 * Checks sipHash24 against reference outputs and that equal texts hash alike under one KeyedHash
 * object.
 */
#include "base/keyedhash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lf {
namespace {

// The reference vectors: key 00 01 ... 0f, message 00 01 ... (n-1).
TEST(SipHash24, ReferenceVectors) {
  std::array<unsigned char, 16> key{};
  for (size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<unsigned char>(i);
  }
  // The algorithm reads words of 8 bytes, so the lengths sit around that edge: 7 is only a tail, 8
  // one full word, 15 a word and a tail of 7.
  const std::pair<size_t, uint64_t> vectors[] = {
      {0, 0x726fdb47dd0e0e31}, {1, 0x74f839c593dc67fd},  {7, 0xab0200f58b01d137},
      {8, 0x93f5f5799a932462}, {15, 0xa129ca6149be45e5}, {63, 0x958a324ceb064572},
  };
  for (const auto& [n, want] : vectors) {
    std::string message;
    for (size_t i = 0; i < n; ++i) {
      message += static_cast<char>(i);
    }
    EXPECT_EQ(sipHash24(key, message), want) << n << " bytes";
  }
}

TEST(KeyedHash, SameTextSameHashWithinTheProcess) {
  KeyedHash h;
  // The second text is put together at run time, so the hash must depend on the characters and not
  // on their address.
  EXPECT_EQ(h("team-1"), h(std::string("team-") + "1"));
  EXPECT_NE(h("team-1"), h("team-2"));
}

}  // namespace
}  // namespace lf
