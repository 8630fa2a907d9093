#include "lib/authtoken/authtoken.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <string>
#include <vector>

#include "base/crypto.hpp"

namespace lf::authtoken {
namespace {

const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const Time kNow = Time::fromUnix(1700000000, 250000000);

struct Pieces {
  std::string claims, mac;
};

Pieces split(const std::string& token) {
  size_t dot = token.find('.');
  EXPECT_NE(dot, std::string::npos) << token;
  EXPECT_EQ(token.find('.', dot + 1), std::string::npos) << token;
  return {token.substr(0, dot), token.substr(dot + 1)};
}

std::string claimsJSON(const std::string& token) {
  return base64UrlDecode(split(token).claims).value_or("<not base64>");
}

// Signs arbitrary claims text the way Sign signs its own, for claims Sign would never write.
std::string signRaw(std::string_view key, std::string_view json) {
  std::string claims = base64UrlEncode(json);
  return claims + "." + base64UrlEncode(hmacSha256(key, claims));
}

TEST(AuthToken, MatchesIndependentlyComputedToken) {
  // Computed outside this code base from the claims text and the key text.
  EXPECT_EQ(Sign(kKey, "m-42", "ada@example.com", "cb", 1700000120, 7),
            "eyJtIjoibS00MiIsInN1YiI6ImFkYUBleGFtcGxlLmNvbSIsImsiOiJjYiIsImV4cCI6MTcwMDAwMDEyMC"
            "wiZXAiOjd9.InqphbniO2-JlAqlAekEwBo_sEg0OghGqub7HXgJBCk");
}

TEST(AuthToken, IssueWritesClaimsInKeyOrderExpiringIn120Seconds) {
  struct Case {
    std::string subject;
    Time now;
    int64_t epoch;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"password", Time::fromUnix(1700000000), 0,
       R"({"m":"map1","sub":"password","k":"cb","exp":1700000120,"ep":0})"},
      {"ada@example.com", Time::fromUnix(1700000000, 999999999), 12,
       R"({"m":"map1","sub":"ada@example.com","k":"cb","exp":1700000120,"ep":12})"},
      {"share:\"team\" \xc3\xa9", Time::fromUnix(1, 0), 3,
       R"({"m":"map1","sub":"share:\"team\" é","k":"cb","exp":121,"ep":3})"},
  };
  for (const Case& c : cases) {
    std::string token = Issue(kKey, "map1", c.subject, c.epoch, c.now);
    EXPECT_EQ(claimsJSON(token), c.json);
    auto claims = Verify(kKey, token, "map1", c.epoch, c.now);
    ASSERT_TRUE(claims) << claims.error().message();
    EXPECT_EQ(claims->Exp, c.now.unixSeconds() + 120);
    EXPECT_EQ(claims->Sub, c.subject);
  }
}

TEST(AuthToken, PiecesUseUnpaddedUrlSafeAlphabet) {
  int standardNeedsPlusOrSlash = 0;
  // Subjects of every length modulo 3, with bytes that the standard alphabet writes as + and /.
  for (std::string subject = ""; subject.size() < 12; subject += "?>") {
    for (const std::string& s : {subject, subject + "~"}) {
      std::string token = Sign(kKey, "m", s, "cb", 1700000120, 1);
      Pieces p = split(token);
      EXPECT_EQ(p.mac.size(), 43u) << token;
      EXPECT_EQ(token.find_first_of("=+/"), std::string::npos) << token;
      std::string json = claimsJSON(token);
      standardNeedsPlusOrSlash +=
          base64Encode(json).find_first_of("+/") != std::string::npos ? 1 : 0;
    }
  }
  EXPECT_GT(standardNeedsPlusOrSlash, 0) << "no case would catch the standard alphabet";
}

TEST(AuthToken, MacIsKeyedWithKeyTextNotDecodedBytes) {
  std::string token = Issue(kKey, "map1", "pin", 4, kNow);
  Pieces p = split(token);
  EXPECT_EQ(base64UrlEncode(hmacSha256(kKey, p.claims)), p.mac);
  auto keyBytes = hexDecode(kKey);
  ASSERT_TRUE(keyBytes);
  ASSERT_EQ(keyBytes->size(), 32u);
  EXPECT_NE(base64UrlEncode(hmacSha256(*keyBytes, p.claims)), p.mac);
}

TEST(AuthToken, VerifyChecksEveryClaim) {
  const std::string good = Issue(kKey, "map1", "pin", 4, kNow);
  const std::string otherClaims = split(Issue(kKey, "map2", "pin", 4, kNow)).claims;
  std::string flipped = good;
  flipped[5] = flipped[5] == 'A' ? 'B' : 'A';
  std::string badMac = good;
  badMac.back() = badMac.back() == 'A' ? 'B' : 'A';
  const int64_t exp = kNow.unixSeconds() + 120;
  struct Case {
    std::string name, key, token, mapping;
    int64_t epoch;
    Time now;
    std::string_view want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"fresh", kKey, good, "map1", 4, kNow, ""},
      {"last second", kKey, good, "map1", 4, Time::fromUnix(exp - 1, 999999999), ""},
      {"expired at exp", kKey, good, "map1", 4, Time::fromUnix(exp), kExpired},
      {"expired long ago", kKey, good, "map1", 4, kNow.add(std::chrono::hours(1)), kExpired},
      {"old epoch after a raise", kKey, good, "map1", 5, kNow, kRevoked},
      {"newer epoch", kKey, good, "map1", 3, kNow, kRevoked},
      {"other mapping", kKey, good, "map2", 4, kNow, kWrongMapping},
      {"other kind", kKey, Sign(kKey, "map1", "pin", "sess", exp, 4), "map1", 4, kNow, kWrongKind},
      {"other edge's key", std::string(64, 'a'), good, "map1", 4, kNow, kBadSignature},
      {"decoded key bytes", *hexDecode(kKey), good, "map1", 4, kNow, kBadSignature},
      {"no key", "", signRaw("", claimsJSON(good)), "map1", 4, kNow, kNoKey},
      {"claims swapped", kKey, otherClaims + "." + split(good).mac, "map2", 4, kNow, kBadSignature},
      {"claims flipped", kKey, flipped, "map1", 4, kNow, kBadSignature},
      {"mac flipped", kKey, badMac, "map1", 4, kNow, kBadSignature},
      {"mac cut", kKey, good.substr(0, good.size() - 1), "map1", 4, kNow, kMalformed},
      {"empty", kKey, "", "map1", 4, kNow, kMalformed},
      {"garbage", kKey, "garbage", "map1", 4, kNow, kMalformed},
      {"dot only", kKey, ".", "map1", 4, kNow, kMalformed},
      {"no claims", kKey, "." + split(good).mac, "map1", 4, kNow, kMalformed},
      {"three pieces", kKey, good + ".x", "map1", 4, kNow, kMalformed},
      {"garbage with mac shape", kKey, "!!." + std::string(43, '*'), "map1", 4, kNow,
       kBadSignature},
      {"overlong but signed", kKey, Sign(kKey, "map1", std::string(4096, 'x'), "cb", exp, 4),
       "map1", 4, kNow, kMalformed},
  };
  for (const Case& c : cases) {
    auto got = Verify(c.key, c.token, c.mapping, c.epoch, c.now);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->Mapping, "map1");
      EXPECT_EQ(got->Sub, "pin");
      EXPECT_EQ(got->Kind, "cb");
      EXPECT_EQ(got->Exp, exp);
      EXPECT_EQ(got->Epoch, 4);
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
}

TEST(AuthToken, VerifyRefusesSignedClaimsNotInSignedForm) {
  const std::vector<std::string> claims = {
      R"({"sub":"pin","m":"map1","k":"cb","exp":1700000120,"ep":4})",
      R"({"m":"map1","sub":"pin","k":"cb","exp":1700000120,"ep":4,"x":1})",
      R"({"m":"map1","sub":"pin","k":"cb","exp":1700000120})",
      R"({"m":"map1","sub":"pin","k":"cb","exp":"1700000120","ep":4})",
      R"({"m":"map1","sub":"pin","k":"cb","exp":1.70000012e9,"ep":4})",
      R"({"m":"map1","sub":"pin","k":"cb","exp":99999999999999999999,"ep":4})",
      R"({"M":"map1","sub":"pin","k":"cb","exp":1700000120,"ep":4})",
      R"({"m":"map1","sub":"pin","k":"cb","exp":1700000120,"ep":4,"m":"map1"})",
      R"({"m":"map1","sub":null,"k":"cb","exp":1700000120,"ep":4})",
      R"({ "m":"map1","sub":"pin","k":"cb","exp":1700000120,"ep":4})",
      R"({"m":"map1","sub":"pin","k":"cb","exp":1700000120,"ep":4}x)",
      R"(["map1","pin","cb",1700000120,4])",
      "{\"m\":\"map1\",\"sub\":\"pin\",\"k\":\"cb\",\"exp\":1700000120,\"ep\":4",
  };
  // The canonical form is accepted, so each refusal below is the form's doing.
  ASSERT_TRUE(Verify(kKey,
                     signRaw(kKey, R"({"m":"map1","sub":"pin","k":"cb","exp":1700000120,"ep":4})"),
                     "map1", 4, kNow));
  for (const std::string& json : claims) {
    auto got = Verify(kKey, signRaw(kKey, json), "map1", 4, kNow);
    ASSERT_FALSE(got) << json;
    EXPECT_EQ(got.error().message(), kBadClaims) << json;
  }
  // Signed piece 1 that is not unpadded URL-safe Base64.
  for (std::string piece : {"eyJ9=", "ey+J", "ey/J", "e"}) {
    std::string token = piece + "." + base64UrlEncode(hmacSha256(kKey, piece));
    auto got = Verify(kKey, token, "map1", 4, kNow);
    ASSERT_FALSE(got) << piece;
    EXPECT_EQ(got.error().message(), kBadClaims) << piece;
  }
}

TEST(CallbackAddress, BuildsOnReturnAddressSchemeAndHost) {
  const std::string token = Issue(kKey, "map1", "pin", 4, kNow);
  const std::string cb = "/.lanterfell/callback?t=" + token + "&r=";
  struct Case {
    std::string returnAddress, want, requestURI;
  };
  const std::vector<Case> cases = {
      {"https://app.example.com/", "https://app.example.com" + cb + "%2F", "/"},
      {"https://app.example.com", "https://app.example.com" + cb + "%2F", "/"},
      {"http://app.example.com:8080/dash/", "http://app.example.com:8080" + cb + "%2Fdash%2F",
       "/dash/"},
      {"https://app.example.com/list?page=2&sort=name",
       "https://app.example.com" + cb + "%2Flist%3Fpage%3D2%26sort%3Dname",
       "/list?page=2&sort=name"},
      {"https://app.example.com:8443/a%20b/c+d;e?q=%C3%A9&s=a~b_c-d.e#top",
       "https://app.example.com:8443" + cb +
           "%2Fa%2520b%2Fc%2Bd%3Be%3Fq%3D%25C3%25A9%26s%3Da~b_c-d.e",
       "/a%20b/c+d;e?q=%C3%A9&s=a~b_c-d.e"},
      {"https://user:secret@app.example.com/x", "https://app.example.com" + cb + "%2Fx", "/x"},
      {"HTTP://app.example.com:/x?", "http://app.example.com" + cb + "%2Fx%3F", "/x?"},
      {"http://[::1]:8080/p", "http://[::1]:8080" + cb + "%2Fp", "/p"},
  };
  for (const Case& c : cases) {
    auto got = CallbackAddress(c.returnAddress, token);
    ASSERT_TRUE(got) << c.returnAddress << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.returnAddress;
    // What the edge reads back out of the address.
    auto url = boost::urls::parse_uri(*got);
    ASSERT_TRUE(url) << *got;
    auto params = url->params();
    ASSERT_EQ(params.size(), 2u) << *got;
    EXPECT_EQ((*params.find("t")).value, token);
    EXPECT_EQ((*params.find("r")).value, c.requestURI) << *got;
  }
}

TEST(CallbackAddress, RefusesUnusableReturnAddress) {
  for (std::string bad : {"", "app.example.com/x", "/relative", "//app.example.com/x",
                          "ftp://app.example.com/x", "https:///x", "http:app.example.com",
                          "javascript:alert(1)", "https://", "not a url", "https://a b/"}) {
    EXPECT_FALSE(CallbackAddress(bad, "t")) << bad;
  }
}

}  // namespace
}  // namespace lf::authtoken
