// The return-address rules of visitor sign-in: which addresses may receive a signed-in visitor
// of a mapping, and which of the three messages a refused one gets.

#include <gtest/gtest.h>

#include "server/visitors/resauth.hpp"

namespace lf {
namespace {

enum class Want { Ok, Incomplete, NotValid, Elsewhere };

Want verdict(const model::Mapping& m, std::string_view address) {
  auto ok = checkReturn(m, address);
  if (ok) {
    return Want::Ok;
  }
  const std::string& msg = ok.error().message();
  if (msg.starts_with("This sign-in link is incomplete. ")) {
    return Want::Incomplete;
  }
  if (msg.starts_with("This sign-in link is not valid. ")) {
    return Want::NotValid;
  }
  EXPECT_TRUE(msg.starts_with("This sign-in link points somewhere else. ")) << msg;
  return Want::Elsewhere;
}

model::Mapping web(std::string proto, std::string host, int64_t port) {
  model::Mapping m;
  m.Proto = std::move(proto);
  m.Hostname = std::move(host);
  m.Port = port;
  return m;
}

TEST(ReturnAddress, SchemeHostAndPortMustBeTheMappings) {
  const model::Mapping m = web("https", "app.example.com", 443);
  const std::vector<std::pair<std::string, Want>> cases = {
      {"https://app.example.com/x?y=1", Want::Ok},
      {"HTTPS://APP.Example.COM", Want::Ok},
      {"https://app.example.com:443/", Want::Ok},
      {"https://app.example.com:/", Want::Ok},
      {"https://someone:secret@app.example.com/", Want::Ok},
      {"https://app.example.com:8443/", Want::Elsewhere},
      {"https://app.example.com:0443/", Want::Elsewhere},
      {"https://app.example.com:99999/", Want::Elsewhere},
      {"https://app.example.com@evil.example.net/", Want::Elsewhere},
      {"https://app.example.com.evil.example.net/", Want::Elsewhere},
      {"https://app%2Eexample.com/", Want::Elsewhere},
      {"https://[::1]/", Want::Elsewhere},
      {"https://[::1]:443/", Want::Elsewhere},
      {"https://[::ffff:127.0.0.1]/", Want::Elsewhere},
      {"http://app.example.com/", Want::NotValid},
      {"http://app.example.com:443/", Want::NotValid},
      {"app.example.com/x", Want::Incomplete},
      {"//app.example.com/", Want::Incomplete},
      {"/x", Want::Incomplete},
      {"", Want::Incomplete},
      {"https:///x", Want::Incomplete},
      {"https://app.example.com:-1/", Want::Incomplete},
      {"https://app.example.com\\@evil.example.net/", Want::Incomplete},
      {"https:\\\\app.example.com\\", Want::Incomplete},
      {"https://app.example.com/\\evil", Want::Incomplete},
      {"javascript:alert(1)", Want::Incomplete},
      {"JavaScript://app.example.com/%0aalert(1)", Want::Incomplete},
      {"ftp://app.example.com/", Want::Incomplete},
      {"https://app.example.com/ x", Want::Incomplete},
  };
  for (const auto& [address, want] : cases) {
    EXPECT_EQ(verdict(m, address), want) << address;
  }
}

TEST(ReturnAddress, WildcardHostnamesTakeNamesUnderTheSuffixOnly) {
  const model::Mapping m = web("http", "*.example.com", 8080);
  const std::vector<std::pair<std::string, Want>> cases = {
      {"http://Team.Example.com:8080/", Want::Ok},
      {"http://a.b.example.com:8080/x", Want::Ok},
      {"http://example.com:8080/", Want::Elsewhere},
      {"http://.example.com:8080/", Want::Elsewhere},
      {"http://xexample.com:8080/", Want::Elsewhere},
      {"http://team.example.com/", Want::Elsewhere},
      {"http://team.example.com:8080@evil.example.net/", Want::Elsewhere},
      {"https://team.example.com:8080/", Want::NotValid},
  };
  for (const auto& [address, want] : cases) {
    EXPECT_EQ(verdict(m, address), want) << address;
  }
  // A hostname of "*." alone is no wildcard.
  EXPECT_EQ(verdict(web("http", "*.", 80), "http://a./"), Want::Elsewhere);
}

}  // namespace
}  // namespace lf
