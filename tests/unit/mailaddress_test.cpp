// Plain addresses, and the allowance of a mapping's address list that is built on them.

#include "base/mailaddress.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/visitors/resauth.hpp"

namespace lf {
namespace {

TEST(MailAddress, OnlyPlainAddressesPassAndOnlyThoseAreAllowed) {
  struct Case {
    std::string address;
    bool plain;
  };
  const std::string local64(64, 'a');
  const std::string label63(63, 'b');
  // Exactly 254 characters: 2 for "x@", three labels of 63 with their dots make 192, then 56 and
  // the 4 of ".com". The last case adds one letter and fails on total length alone, since every
  // label still fits in 63.
  const std::string long254 =
      "x@" + label63 + "." + label63 + "." + label63 + "." + std::string(56, 'c') + ".com";
  const std::vector<Case> cases = {
      {"victim@example.com", true},
      {"first.last+tag@mail.example.com", true},
      {"o'neil_x-y#1{}~@example.com", true},
      {"user@localhost", true},
      {"a@b-c.example", true},
      {local64 + "@example.com", true},
      {long254, true},
      {"\"victim\"@example.com", false},
      {"@attacker.test:victim@example.com", false},
      {"evil%attacker.test@example.com", false},
      {"attacker.test!victim@example.com", false},
      {"victim@example.com@attacker.test", false},
      {"victim@[127.0.0.1]", false},
      {"victim@127.0.0.1", false},
      {"victim(comment)@example.com", false},
      {"victim <victim@example.com>", false},
      {"vic tim@example.com", false},
      {"victim\n@example.com", false},
      {".victim@example.com", false},
      {"vic..tim@example.com", false},
      {"victim.@example.com", false},
      {"@example.com", false},
      {"victim@", false},
      {"victim", false},
      {"victim@.example.com", false},
      {"victim@example..com", false},
      {"victim@example.com.", false},
      {"victim@-example.com", false},
      {"victim@example-.com", false},
      {"victim@exa_mple.com", false},
      {"victim@ex\xc3\xa4mple.com", false},
      {"v\xc3\xaf"
       "ctim@example.com",
       false},
      {"victim@" + std::string(64, 'b') + ".com", false},
      {local64 + "a@example.com", false},
      {long254 + "m", false},
  };
  // The list holds both an exact entry and a wildcard for the domain, so a refusal below cannot
  // come from a missing entry.
  const std::vector<std::string> allowed = {"victim@example.com", "*@example.com"};
  for (const Case& c : cases) {
    EXPECT_EQ(plainMailAddress(c.address), c.plain) << c.address;
    bool underExampleCom = c.address.ends_with("@example.com");
    EXPECT_EQ(mailAllowed(allowed, c.address), c.plain && underExampleCom) << c.address;
  }
}

TEST(MailAddress, ListEntriesMatchWholeAddressesOrWholeDomains) {
  struct Case {
    std::vector<std::string> allowed;
    std::string address;
    bool want;
  };
  // Spaces around the address and the case of its letters are ignored. A wildcard covers exactly
  // its own domain, neither a subdomain nor a longer name such as badexample.com that ends the
  // same way, and it does not admit quoted forms. An empty list allows nobody.
  const std::vector<Case> cases = {
      {{"victim@example.com"}, " Victim@Example.COM ", true},
      {{"victim@example.com"}, "other@example.com", false},
      {{"*@example.com"}, "anyone@example.com", true},
      {{"*@example.com"}, "anyone@sub.example.com", false},
      {{"*@example.com"}, "anyone@badexample.com", false},
      {{"*@example.com"}, "\"anyone\"@example.com", false},
      {{}, "victim@example.com", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mailAllowed(c.allowed, c.address), c.want) << c.address;
  }
}

}  // namespace
}  // namespace lf
