// The store's sealing boundary on records whose secrets sit in records nested in lists,
// tables and optional members: on the way to disk every one is sealed, on the way back each
// opens, and every one that does not open is reported.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/codec.hpp"
#include "lib/secretbox/secretbox.hpp"
#include "server/store/sealing.hpp"

namespace lf {
namespace {

struct Credential {
  std::string Name;
  std::string Secret;
};

constexpr auto fieldsOf(const Credential*) {
  return std::tuple{json::field("name", &Credential::Name),
                    json::field("secret", &Credential::Secret, json::omitEmpty | json::sealed)};
}

struct Holder {
  std::string ID;
  std::vector<Credential> List;
  std::map<std::string, Credential> Table;
  std::optional<Credential> Spare;
};

constexpr auto fieldsOf(const Holder*) {
  return std::tuple{json::field("id", &Holder::ID), json::field("list", &Holder::List),
                    json::field("table", &Holder::Table), json::field("spare", &Holder::Spare)};
}

secretbox::Box box(std::string_view key) { return secretbox::New(key).value(); }

// The text at a path of object keys and list indexes in a JSON document.
std::string textAt(const json::Value& doc, std::initializer_list<std::string_view> path) {
  const json::Value* v = &doc;
  for (std::string_view step : path) {
    if (v->is_array()) {
      v = &v->get_array().at(static_cast<size_t>(std::stoul(std::string(step))));
    } else {
      v = &v->get_object().at(step);
    }
  }
  return std::string(v->get_string());
}

TEST(SealedFields, NestedInListsAndTablesAreSealedOnDiskAndOpenOnLoad) {
  const secretbox::Box key = box("unit test key");
  Holder h{"h1",
           {{"a", "list-secret"}, {"b", ""}},
           {{"k", {"c", "table-secret"}}},
           Credential{"d", "spare-secret"}};
  std::string disk = json::encode(sealed(key, h));
  EXPECT_EQ(h.List[0].Secret, "list-secret");  // the record itself stays open
  for (std::string_view plain : {"list-secret", "table-secret", "spare-secret"}) {
    EXPECT_EQ(disk.find(plain), std::string::npos) << disk;
  }
  json::Value doc = json::parse(disk).value();
  EXPECT_EQ(key.Open(textAt(doc, {"list", "0", "secret"})).value(), "list-secret");
  EXPECT_EQ(key.Open(textAt(doc, {"table", "k", "secret"})).value(), "table-secret");
  EXPECT_EQ(key.Open(textAt(doc, {"spare", "secret"})).value(), "spare-secret");
  EXPECT_FALSE(doc.at("list").at(1).get_object().contains("secret"));

  Holder back;
  ASSERT_TRUE(json::decode(disk, back));
  ASSERT_TRUE(unseal(key, back));
  EXPECT_EQ(json::encode(back), json::encode(h));
}

TEST(SealedFields, EveryNestedValueThatDoesNotOpenIsReported) {
  const secretbox::Box key = box("unit test key");
  Holder h{"h1", {{"a", "enc1:%%%%"}}, {{"k", {"c", box("another key").Seal("x")}}}, std::nullopt};
  auto opened = unseal(key, h);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "damaged secret\n" + std::string(secretbox::kWrongKey));
}

}  // namespace
}  // namespace lf
