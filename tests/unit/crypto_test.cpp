/*
 * Checks the base64, hex, SHA-256, HMAC, random and comparison helpers against fixed answers,
 * round trips and malformed input. The decoders return an optional, so the tests can tell a
 * rejected text from one that decodes to nothing. Digests and MACs are compared as hex, which
 * makes those tests lean on hexEncode, itself checked separately. The tests share only the base64
 * vector table and can run in any order.
 */
#include "base/crypto.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace lf {
namespace {

// One input with its two encodings: std64 is padded with "=", url64 is not. The bytes fb ff split
// into the six-bit values 62, 63 and 60, which gives "+/8=" in one alphabet and "-_8" in the
// other.
struct Vector {
  std::string plain;
  std::string std64;
  std::string url64;
};

// Standard test vectors, plus bytes that differ between the two alphabets.
const std::vector<Vector> kBase64Vectors = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff", "+/8=", "-_8"},
    {std::string("\x00\xff\x3e", 3), "AP8+", "AP8-"},
};

TEST(Base64, KnownVectors) {
  for (const Vector& v : kBase64Vectors) {
    EXPECT_EQ(base64Encode(v.plain), v.std64);
    EXPECT_EQ(base64UrlEncode(v.plain), v.url64);
    EXPECT_EQ(base64Decode(v.std64), v.plain) << v.std64;
    EXPECT_EQ(base64UrlDecode(v.url64), v.plain) << v.url64;
  }
}

TEST(Base64, RoundTripsEveryByteAndLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) {
    all += static_cast<char>(i);
  }
  // Lengths run 0, 7, 14 up to 252. As 7 leaves 1 when divided by 3, they pass through all three
  // padding cases. Each input is the tail of the byte table, so short ones hold the highest
  // values.
  for (size_t n = 0; n <= all.size(); n += 7) {
    std::string bytes = all.substr(all.size() - n);
    EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes) << n;
    EXPECT_EQ(base64UrlDecode(base64UrlEncode(bytes)), bytes) << n;
  }
}

TEST(Base64, RejectsMalformedStandard) {
  for (std::string bad : {"Zg", "Zg=", "Zm8", "Z===", "====", "=Zg=", "Zm=v", "Zg==Zg==", "Zm9v\n",
                          " Zm9v", "Zm 9v", "-_8=", "Zm9vYg=a", "Zm9v!A=="}) {
    // The result must be nullopt and not an empty string, since empty input is valid and decodes
    // to "".
    EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
  }
}

TEST(Base64, RejectsMalformedUrlSafe) {
  // Padding is refused here, unlike in the standard form. "A" and "Zm9vY" leave a single character
  // over, whose six bits can't make a byte.
  for (std::string bad : {"Zg==", "Zm8=", "A", "Zm9vY", "+/8", "Zm9v\n", "Zm 9"}) {
    EXPECT_EQ(base64UrlDecode(bad), std::nullopt) << bad;
  }
}

TEST(Hex, EncodesLowercaseAndDecodesEitherCase) {
  // The explicit length is needed because the first byte is zero and would otherwise end the
  // string.
  EXPECT_EQ(hexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(hexEncode(""), "");
  EXPECT_EQ(hexDecode("DEADbeef"), "\xde\xad\xbe\xef");
  EXPECT_EQ(hexDecode(""), "");
  std::string all;
  for (int i = 0; i < 256; ++i) {
    all += static_cast<char>(i);
  }
  EXPECT_EQ(hexDecode(hexEncode(all)), all);
}

TEST(Hex, RejectsMalformed) {
  // The table has odd lengths, a bad digit in either half of a pair, spaces, and a prefix or sign
  // that isn't accepted.
  for (std::string bad : {"a", "abc", "zz", "0g", "g0", " 00", "00 ", "0x00", "-1"}) {
    EXPECT_EQ(hexDecode(bad), std::nullopt) << bad;
  }
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string raw = sha256("abc");
  ASSERT_EQ(raw.size(), 32u);
  EXPECT_EQ(hexEncode(raw), sha256Hex("abc"));
}

TEST(HmacSha256, KnownVectors) {
  struct Case {
    std::string key, data, mac;
  };
  // RFC 4231 cases 1, 2 and 6 (a key longer than the block), and the empty key and message.
  const std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hexEncode(hmacSha256(c.key, c.data)), c.mac) << c.data;
  }
}

TEST(Random, LengthsCharsetAndFreshness) {
  EXPECT_EQ(randomBytes(0), "");
  EXPECT_EQ(randomBytes(33).size(), 33u);
  EXPECT_EQ(randHex(0), "");
  std::set<std::string> seen;
  // The argument counts bytes, so 6 gives 12 digits. Two equal draws of 48 random bits are
  // possible in principle but far too rare to disturb the test.
  for (int i = 0; i < 2; ++i) {
    std::string id = randHex(6);
    ASSERT_EQ(id.size(), 12u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(randHex(32).size(), 64u);
}

TEST(ConstantTimeEquals, Table) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"secret", "secret", true},
      {"secret", "secreT", false},
      {"secret", "secre", false},
      {"secre", "secret", false},
      {"", "x", false},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  // The cases differ in the last character, in length either way round, or after a zero byte. Only
  // the answer is checked here, not the time taken.
  for (const Case& c : cases) {
    EXPECT_EQ(constantTimeEquals(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace lf
