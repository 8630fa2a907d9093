/*
 * Seals secrets into printable text and opens them again, checking which texts count as the same
 * key, how the sealed text is laid out and which error each unusable text gives. Keys go through
 * the box helper, and expectInteroperable decides whether two boxes hold the same key by letting
 * each open what the other sealed. Where a test takes a sealed text apart, it reads "enc1:"
 * followed by base64 of a 12-byte nonce, the ciphertext and a 16-byte tag. Each test makes its own
 * boxes, so the tests can run in any order.
 */
#include "lib/secretbox/secretbox.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"

namespace lf::secretbox {
namespace {

// Spelled out here rather than taken from the library's constant, so that a change to the message
// users see fails a test.
constexpr std::string_view kWrongKeyText =
    "can't decrypt a stored secret: is LANTERFELL_MASTER_KEY the key it was saved with?";

Box box(std::string_view key) {
  Result<Box> b = New(key);
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message());
  return b.value();
}

// Seals with one box and opens with the other, both ways round.
void expectInteroperable(const Box& a, const Box& b, std::string_view why) {
  const std::string plain = "agent token 42";
  Result<std::string> ab = b.Open(a.Seal(plain));
  Result<std::string> ba = a.Open(b.Seal(plain));
  // A failed ASSERT leaves only this helper, so a caller's loop still goes on to its next key
  // form.
  ASSERT_TRUE(ab.has_value()) << why << ": " << ab.error().message();
  ASSERT_TRUE(ba.has_value()) << why << ": " << ba.error().message();
  EXPECT_EQ(*ab, plain) << why;
  EXPECT_EQ(*ba, plain) << why;
}

TEST(SecretBox, GenerateKeyIs44CharsOf32Bytes) {
  std::string key = GenerateKey();
  // 32 bytes fill ten groups of three and part of an eleventh, and 11 * 4 = 44 characters with
  // padding.
  EXPECT_EQ(key.size(), 44u);
  std::optional<std::string> bytes = base64Decode(key);
  ASSERT_TRUE(bytes.has_value()) << key;
  EXPECT_EQ(bytes->size(), 32u);
  EXPECT_NE(GenerateKey(), key);
}

TEST(SecretBox, EmptyKeyFails) {
  // White space round a key is dropped before the key is judged, so all of these are the same
  // empty key.
  for (std::string_view key : {"", "   ", "\n", " \t\r\n "}) {
    Result<Box> b = New(key);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().message(), "empty key");
  }
}

TEST(SecretBox, KeyFormsOfTheSameBytesAgree) {
  std::string b64 = GenerateKey();
  std::string bytes = *base64Decode(b64);
  std::string hex = hexEncode(bytes);
  std::string upperHex;
  for (char c : hex) {
    // toupper is undefined for negative values, which a plain char may hold, hence the cast to
    // unsigned char first.
    upperHex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  Box reference = box(b64);
  for (const std::string& form :
       {hex, upperHex, "  " + b64 + "  ", b64 + "\n", "\t" + hex + "\r\n", b64 + "\n\n"}) {
    expectInteroperable(reference, box(form), form);
  }
}

TEST(SecretBox, OtherTextIsAPassPhrase) {
  // Valid base64 and hex of the wrong length are pass phrases too, as is text with inner spaces.
  std::string b64Short = base64Encode(std::string(16, 'k'));
  // 16 bytes give 24 base64 characters and 31 bytes give 62 hex digits; both decode, but not to
  // the 32 bytes a key needs.
  std::string hexShort = hexEncode(std::string(31, 'k'));
  for (std::string phrase : {std::string("correct horse battery staple"), b64Short, hexShort}) {
    // The second box gets the phrase's SHA-256 digest as ready key bytes, so the two agree only if
    // New hashes a pass phrase that way.
    expectInteroperable(box(phrase), box(base64Encode(sha256(phrase))), phrase);
    // Trimming has to come before hashing, or the added space and line feed would give another
    // digest.
    expectInteroperable(box(phrase), box(" " + phrase + "\n"), phrase);
  }
}

TEST(SecretBox, DifferentKeysDoNotOpenEachOther) {
  Box a = box(GenerateKey());
  Box b = box(GenerateKey());
  Result<std::string> opened = b.Open(a.Seal("relay password"));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(), kWrongKeyText);
  // A pass phrase is not the same key as the phrase's text read as key bytes.
  std::string hex = hexEncode(std::string(32, 'z'));
  // 64 hex digits are read as 32 key bytes, while the other box holds the digest of the digits
  // themselves.
  Result<std::string> cross = box(base64Encode(sha256(hex))).Open(box(hex).Seal("x"));
  ASSERT_FALSE(cross.has_value());
  EXPECT_EQ(cross.error().message(), kWrongKeyText);
}

TEST(SecretBox, SealAndOpenRoundTrip) {
  Box b = box(GenerateKey());
  std::string binary;
  // Every byte value occurs, including NUL, so a length taken from a C string would cut this value
  // short.
  for (int i = 0; i < 256; ++i) {
    binary += static_cast<char>(i);
  }
  for (const std::string& plain : {std::string("hunter2"), std::string(64, 'a'), binary}) {
    std::string sealed = b.Seal(plain);
    ASSERT_TRUE(sealed.starts_with("enc1:")) << sealed;
    // The ciphertext between nonce and tag must not be the plain bytes.
    std::string raw = *base64Decode(std::string_view(sealed).substr(5));
    EXPECT_NE(raw.substr(12, plain.size()), plain);
    Result<std::string> opened = b.Open(sealed);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(*opened, plain);
  }
}

TEST(SecretBox, OpensTheStandardAesGcmVector) {
  // Published AES-256-GCM vector: zero key, zero nonce, 16 zero bytes, no additional data.
  std::string raw = *hexDecode(
      "000000000000000000000000"
      "cea7403d4d606b6e074ec5d3baf39d18"
      "d0d1c8a799996bf0265b98b5d48ab919");
  Result<std::string> opened = box(std::string(64, '0')).Open("enc1:" + base64Encode(raw));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(*opened, std::string(16, '\0'));
}

TEST(SecretBox, SealingTwiceGivesDifferentTextsThatBothOpen) {
  Box b = box(GenerateKey());
  std::string first = b.Seal("same secret");
  std::string second = b.Seal("same secret");
  // GCM must not use a nonce twice under one key; equal texts here would mean that it was
  // repeated.
  EXPECT_NE(first, second);
  EXPECT_EQ(b.Open(first).value(), "same secret");
  EXPECT_EQ(b.Open(second).value(), "same secret");
}

// Whatever a value looks like, sealing it and opening the result gives it back: a value that
// begins with the marker, or is itself sealed, is sealed like any other.
TEST(SecretBox, EveryNonEmptyValueIsSealedAndOpensAsItWas) {
  Box b = box(GenerateKey());
  EXPECT_EQ(b.Seal(""), "");
  std::string once = b.Seal("token");
  // Open takes off one layer. If Seal passed an already sealed value through, opening it would
  // give "token" instead of the sealed text that was put in.
  for (const std::string& plain :
       {std::string("enc1:"), std::string("enc1:not really sealed"), once, b.Seal(once)}) {
    std::string sealed = b.Seal(plain);
    EXPECT_NE(sealed, plain);
    EXPECT_EQ(sealed.rfind("enc1:", 0), 0u);
    EXPECT_EQ(b.Open(sealed).value_or("<does not open>"), plain);
  }
}

TEST(SecretBox, EmptyAndPlainValuesOpenUnchanged) {
  Box b = box(GenerateKey());
  // The marker counts only in lower case and at the very first character, so the last two are
  // plain text.
  for (std::string_view plain : {"", "written by an older release", "ENC1:abc", " enc1:abc"}) {
    Result<std::string> opened = b.Open(plain);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, plain);
  }
}

TEST(SecretBox, SealedLengthIsBase64OfPlusTwentyEightBytes) {
  Box b = box(GenerateKey());
  for (size_t n : {1u, 2u, 3u, 4u, 100u}) {
    std::string sealed = b.Seal(std::string(n, 'p'));
    std::optional<std::string> raw = base64Decode(std::string_view(sealed).substr(5));
    ASSERT_TRUE(raw.has_value()) << sealed;
    EXPECT_EQ(raw->size(), n + 28);
    // Adding 2 before dividing rounds up to whole groups. For n = 1 that is 29 bytes, 31 / 3 = 10
    // groups and 5 + 40 = 45 characters.
    EXPECT_EQ(sealed.size(), 5 + (n + 28 + 2) / 3 * 4);
    EXPECT_EQ(b.Open(sealed).value(), std::string(n, 'p'));
  }
}

TEST(SecretBox, DamagedValues) {
  Box b = box(GenerateKey());
  // None of these yields the 28 bytes of nonce and tag: they are empty, not strict base64, shorter
  // than a nonce, or one byte short.
  for (std::string damaged :
       {std::string("enc1:"), std::string("enc1:!!!!"), std::string("enc1:Zm9v\n"),
        std::string("enc1:Zg="), "enc1:" + base64Encode(std::string(11, 'n')),
        "enc1:" + base64Encode(std::string(27, 'n'))}) {
    Result<std::string> opened = b.Open(damaged);
    ASSERT_FALSE(opened.has_value()) << damaged;
    EXPECT_EQ(opened.error().message(), "damaged secret") << damaged;
  }
}

TEST(SecretBox, TamperingFailsAuthentication) {
  Box b = box(GenerateKey());
  std::string raw = *base64Decode(std::string_view(b.Seal("edge key")).substr(5));
  // Flip one bit in the nonce, the ciphertext and the tag in turn.
  for (size_t at : {size_t{0}, size_t{12}, raw.size() - 1}) {
    std::string bad = raw;
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    Result<std::string> opened = b.Open("enc1:" + base64Encode(bad));
    ASSERT_FALSE(opened.has_value()) << at;
    // A failed tag check can't tell altered bytes from a wrong key, so both give the same message.
    EXPECT_EQ(opened.error().message(), kWrongKeyText) << at;
  }
  // Well-formed but never sealed: exactly nonce and tag, no ciphertext.
  Result<std::string> forged = b.Open("enc1:" + base64Encode(std::string(28, '\0')));
  // 28 bytes pass the length check, so this value is refused by authentication and not as damaged.
  ASSERT_FALSE(forged.has_value());
  EXPECT_EQ(forged.error().message(), kWrongKeyText);
}

TEST(SecretBox, CopiesShareTheKey) {
  Box original = box(GenerateKey());
  Box copy = original;
  expectInteroperable(original, copy, "copy");
}

TEST(SecretBox, ConcurrentUseOfOneBox) {
  const Box b = box(GenerateKey());
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and the slots are read after the joins, so plain ints
  // are enough.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&b, &failures, t] {
      for (int i = 0; i < 200; ++i) {
        std::string plain = "secret " + std::to_string(t) + "/" + std::to_string(i);
        Result<std::string> opened = b.Open(b.Seal(plain));
        if (!opened || *opened != plain) {
          ++failures[t];
        }
      }
    });
  }
  for (std::thread& th : threads) {
    th.join();
  }
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace lf::secretbox
