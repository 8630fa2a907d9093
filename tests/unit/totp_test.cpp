// Base32 text and one-time codes against the published test values of RFC 4648, RFC 4226 and
// RFC 6238, and the window of steps a code is accepted in.

#include <gtest/gtest.h>

#include "base/base32.hpp"
#include "base/totp.hpp"

namespace lf {
namespace {

TEST(Base32, EncodesAndDecodesTheRFCValues) {
  // Five bits go into each character and the last one is filled with zero bits, so one byte takes
  // two characters. No "=" padding is written.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", ""},
      {"f", "MY"},
      {"fo", "MZXQ"},
      {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI"},
  };
  for (const auto& [bytes, text] : rows) {
    EXPECT_EQ(base32Encode(bytes), text);
    EXPECT_EQ(base32Decode(text), bytes) << text;
  }
  // 20 bytes are 160 bits, which is exactly 32 characters with no spare bits.
  std::string twenty(20, '\xff');
  EXPECT_EQ(base32Encode(twenty).size(), 32u) << "a 20-byte secret is 32 characters";
  EXPECT_EQ(base32Decode(base32Encode(twenty)), twenty);
}

TEST(Base32, RefusesAnythingButUnpaddedUpperCaseText) {
  // Lengths of 1, 3 and 6 cannot come from whole bytes: three characters carry 15 bits, one byte
  // too many bits left over. The digit 1 is not in the alphabet.
  for (std::string bad : {"MY======", "my", "MZXW6 YQ", "MZXW1", "M", "MZX", "MZXW6Y"}) {
    EXPECT_FALSE(base32Decode(bad)) << bad;
  }
}

// The 20-byte secret of the RFC 4226 and RFC 6238 SHA-1 test values, "12345678901234567890".
const std::string kRFCKey = "12345678901234567890";
// Must stay below kRFCKey, since objects in one file are initialized in the order they are
// defined.
const std::string kRFCSecret = base32Encode(kRFCKey);

TEST(OneTimeCodes, HOTPMatchesRFC4226) {
  const std::vector<std::string> codes = {"755224", "287082", "359152", "969429", "338314",
                                          "254676", "287922", "162583", "399871", "520489"};
  for (uint64_t counter = 0; counter < codes.size(); ++counter) {
    EXPECT_EQ(hotp(kRFCKey, counter), codes[counter]) << counter;
  }
}

TEST(OneTimeCodes, TOTPMatchesRFC6238CutToSixDigits) {
  // 1111111109 and 1111111111 are two seconds apart but on either side of a 30-second step
  // boundary at 1111111110, so their codes differ. The last time no longer fits in 32 bits.
  const std::vector<std::pair<int64_t, std::string>> rows = {
      {59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
      {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"},
  };
  for (const auto& [t, code] : rows) {
    EXPECT_TRUE(totpOK(kRFCSecret, code, t)) << t;
    // The match returns the step the code belongs to, not just success.
    EXPECT_EQ(totpMatch(kRFCSecret, code, t), totpStep(t)) << t;
  }
}

TEST(OneTimeCodes, AcceptOneStepEitherSideAndNoFurther) {
  const int64_t t = 1111111111;
  const int64_t step = totpStep(t);
  for (int64_t offset = -3; offset <= 3; ++offset) {
    std::string code = hotp(kRFCKey, static_cast<uint64_t>(step + offset));
    // Stays empty for offsets of two or three steps, where no match may be reported.
    std::optional<int64_t> want;
    if (offset >= -1 && offset <= 1) {
      want = step + offset;
    }
    EXPECT_EQ(totpMatch(kRFCSecret, code, t), want) << "offset " << offset;
  }
}

TEST(OneTimeCodes, RefuseMalformedCodesAndSecrets) {
  // Second 59 lies in step 1, whose code is 287082, so the secrets further down are refused for
  // their own form and not for a wrong code.
  const int64_t t = 59;
  for (std::string code : {"28708", "2870820", " 287082", "287 082", "", "abcdef"}) {
    EXPECT_FALSE(totpOK(kRFCSecret, code, t)) << '"' << code << '"';
  }
  EXPECT_FALSE(totpOK("", "287082", t));
  // The same secret as kRFCSecret in lower case, which the decoder does not fold.
  EXPECT_FALSE(totpOK("gezdgnbvgy3tqojqgezdgnbvgy3tqojq", "287082", t)) << "lower case";
  EXPECT_FALSE(totpOK(kRFCSecret + "=", "287082", t));
}

}  // namespace
}  // namespace lf
