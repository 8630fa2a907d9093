#include "base/json/codec.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace lf {
namespace {

struct Target {
  std::string Host;
  int32_t Port = 0;
};

constexpr auto fieldsOf(const Target*) {
  return std::tuple{json::field("host", &Target::Host), json::field("port", &Target::Port)};
}

// One member of every kind the codec handles, none of them omitted when empty.
struct Sample {
  std::string Name;
  int64_t Count = 0;
  uint16_t Port = 0;
  int8_t Small = 0;
  uint64_t Big = 0;
  bool On = false;
  double Ratio = 0;
  std::vector<std::string> Tags;
  std::vector<Target> Targets;
  std::map<std::string, int64_t> Counts;
  Target Main;
  std::optional<int64_t> Limit;
  Time At;
};

constexpr auto fieldsOf(const Sample*) {
  return std::tuple{json::field("name", &Sample::Name),
                    json::field("count", &Sample::Count),
                    json::field("port", &Sample::Port),
                    json::field("small", &Sample::Small),
                    json::field("big", &Sample::Big),
                    json::field("on", &Sample::On),
                    json::field("ratio", &Sample::Ratio),
                    json::field("tags", &Sample::Tags),
                    json::field("targets", &Sample::Targets),
                    json::field("counts", &Sample::Counts),
                    json::field("main", &Sample::Main),
                    json::field("limit", &Sample::Limit),
                    json::field("at", &Sample::At)};
}

// Two keys that differ only in case; the upper-case one comes first in the table.
struct Twin {
  std::string Upper;
  std::string Lower;
};

constexpr auto fieldsOf(const Twin*) {
  return std::tuple{json::field("Name", &Twin::Upper), json::field("name", &Twin::Lower)};
}

struct Omit {
  std::string Text;
  int64_t Int = 0;
  bool Flag = false;
  std::vector<int64_t> List;
  std::map<std::string, std::string> Table;
  Time When;
  std::optional<int64_t> Opt;
  std::optional<std::string> OptOmit;
};

constexpr auto fieldsOf(const Omit*) {
  return std::tuple{json::field("text", &Omit::Text, json::omitEmpty),
                    json::field("int", &Omit::Int, json::omitEmpty),
                    json::field("flag", &Omit::Flag, json::omitEmpty),
                    json::field("list", &Omit::List, json::omitEmpty),
                    json::field("table", &Omit::Table, json::omitEmpty),
                    json::field("when", &Omit::When, json::omitEmpty),
                    json::field("opt", &Omit::Opt),
                    json::field("optOmit", &Omit::OptOmit, json::omitEmpty)};
}

struct Passthrough {
  json::RawJSON Raw;
  json::Value Any;
  json::RawJSON Quiet;
};

constexpr auto fieldsOf(const Passthrough*) {
  return std::tuple{json::field("raw", &Passthrough::Raw), json::field("any", &Passthrough::Any),
                    json::field("quiet", &Passthrough::Quiet, json::omitEmpty)};
}

struct Inner {
  std::string Plain;
  std::string Secret;
};

constexpr auto fieldsOf(const Inner*) {
  return std::tuple{json::field("plain", &Inner::Plain),
                    json::field("secret", &Inner::Secret, json::sealed)};
}

struct Outer {
  std::string Token;
  Inner In;
  Target Where;
  std::string Note;
  std::vector<Inner> List;
  std::map<std::string, Inner> Table;
  std::optional<Inner> Maybe;
  std::optional<Inner> Absent;
  std::vector<Target> Plain;
  std::string Key;
};

constexpr auto fieldsOf(const Outer*) {
  return std::tuple{json::field("token", &Outer::Token, json::sealed),
                    json::field("in", &Outer::In),
                    json::field("where", &Outer::Where),
                    json::field("note", &Outer::Note),
                    json::field("list", &Outer::List),
                    json::field("table", &Outer::Table),
                    json::field("maybe", &Outer::Maybe),
                    json::field("absent", &Outer::Absent),
                    json::field("plain", &Outer::Plain),
                    json::field("key", &Outer::Key, json::omitEmpty | json::sealed)};
}

Sample filled() {
  Sample s;
  s.Name = "n";
  s.Count = 7;
  s.Port = 80;
  s.Small = -3;
  s.Big = 9;
  s.On = true;
  s.Ratio = 0.5;
  s.Tags = {"x", "y"};
  s.Targets = {{"h", 1}};
  s.Counts = {{"k", 2}};
  s.Main = {"m", 2};
  s.Limit = 4;
  s.At = Time::fromUnix(1797740189);
  return s;
}

TEST(Codec, EncodesKeysInTableOrder) {
  EXPECT_EQ(json::encode(Sample{}),
            R"({"name":"","count":0,"port":0,"small":0,"big":0,"on":false,"ratio":0,"tags":[],)"
            R"("targets":[],"counts":{},"main":{"host":"","port":0},"at":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(json::encode(filled()),
            R"({"name":"n","count":7,"port":80,"small":-3,"big":9,"on":true,"ratio":0.5,)"
            R"("tags":["x","y"],"targets":[{"host":"h","port":1}],"counts":{"k":2},)"
            R"("main":{"host":"m","port":2},"limit":4,"at":"2026-12-20T04:16:29Z"})");
}

TEST(Codec, EncodingIsStableAndSortsMapKeys) {
  Sample s = filled();
  s.Counts = {{"b", 2}, {"c", 3}, {"a", 1}};
  std::string first = json::encode(s);
  EXPECT_EQ(first, json::encode(s));
  EXPECT_NE(first.find(R"("counts":{"a":1,"b":2,"c":3})"), std::string::npos) << first;

  Sample back;
  ASSERT_TRUE(json::decode(first, back));
  EXPECT_EQ(json::encode(back), first);
}

TEST(Codec, OmitEmpty) {
  EXPECT_EQ(json::encode(Omit{}), "{}");

  Omit o;
  o.Text = "t";
  o.Int = -1;
  o.Flag = true;
  o.List = {0};
  o.Table = {{"k", ""}};
  o.When = Time::fromUnix(0);
  o.Opt = 0;
  o.OptOmit = "";
  EXPECT_EQ(json::encode(o), R"({"text":"t","int":-1,"flag":true,"list":[0],"table":{"k":""},)"
                             R"("when":"1970-01-01T00:00:00Z","opt":0,"optOmit":""})");
}

TEST(Codec, MatchesKeysExactlyThenIgnoringCase) {
  struct Case {
    std::string_view in;
    std::string upper, lower;
  };
  const Case cases[] = {
      {R"({"name":"l"})", "", "l"},
      {R"({"Name":"u"})", "u", ""},
      {R"({"name":"l","Name":"u"})", "u", "l"},
      {R"({"NAME":"x"})", "x", ""},  // no exact key: the first folded match in the table
  };
  for (const Case& c : cases) {
    Twin t;
    ASSERT_TRUE(json::decode(c.in, t)) << c.in;
    EXPECT_EQ(t.Upper, c.upper) << c.in;
    EXPECT_EQ(t.Lower, c.lower) << c.in;
  }

  Sample s;
  ASSERT_TRUE(json::decode(R"({"NAME":"a","Count":3,"TaRgEtS":[{"HOST":"h"}],"bogus":[1]})", s));
  EXPECT_EQ(s.Name, "a");
  EXPECT_EQ(s.Count, 3);
  ASSERT_EQ(s.Targets.size(), 1u);
  EXPECT_EQ(s.Targets[0].Host, "h");
}

TEST(Codec, NullLeavesMembersUnchanged) {
  Sample s = filled();
  const std::string before = json::encode(s);
  ASSERT_TRUE(json::decode(R"({"name":null,"count":null,"tags":null,"targets":null,)"
                           R"("counts":null,"main":null,"limit":null,"at":null,"on":null})",
                           s));
  EXPECT_EQ(json::encode(s), before);
  ASSERT_TRUE(json::decode("null", s));
  EXPECT_EQ(json::encode(s), before);
}

TEST(Codec, DecodeMergesRecordsAndReplacesLists) {
  Sample s = filled();
  ASSERT_TRUE(json::decode(R"({"main":{"port":9},"tags":["a",null],"limit":5})", s));
  EXPECT_EQ(s.Main.Host, "m");
  EXPECT_EQ(s.Main.Port, 9);
  EXPECT_EQ(s.Tags, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(s.Limit, 5);
}

TEST(Codec, IntegerRanges) {
  Sample s;
  ASSERT_TRUE(json::decode(
      R"({"port":65535,"small":-128,"count":-9223372036854775808,"big":18446744073709551615})", s));
  EXPECT_EQ(s.Port, 65535);
  EXPECT_EQ(s.Small, -128);
  EXPECT_EQ(s.Count, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(s.Big, std::numeric_limits<uint64_t>::max());
}

TEST(Codec, WrongTypesFailWithPath) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"name":5})", "name: want text"},
      {R"({"count":"5"})", "count: want integer"},
      {R"({"count":1.5})", "count: want integer"},
      {R"({"count":2.0})", "count: want integer"},
      {R"({"count":1e3})", "count: want integer"},
      {R"({"count":9223372036854775808})", "count: want integer in range"},
      {R"({"port":65536})", "port: want integer in range"},
      {R"({"port":-1})", "port: want integer in range"},
      {R"({"small":128})", "small: want integer in range"},
      {R"({"small":-129})", "small: want integer in range"},
      {R"({"big":-1})", "big: want integer in range"},
      {R"({"on":1})", "on: want true or false"},
      {R"({"ratio":"1"})", "ratio: want number"},
      {R"({"tags":"a"})", "tags: want list"},
      {R"({"tags":["a",2]})", "tags[1]: want text"},
      {R"({"targets":[{"port":1},{"port":"x"}]})", "targets[1].port: want integer"},
      {R"({"TARGETS":[{"PORT":true}]})", "targets[0].port: want integer"},
      {R"({"counts":{"a":"x"}})", "counts.a: want integer"},
      {R"({"counts":[]})", "counts: want object"},
      {R"({"main":[]})", "main: want object"},
      {R"({"main":{"host":false}})", "main.host: want text"},
      {R"({"limit":"x"})", "limit: want integer"},
      {R"({"at":"yesterday"})", "at: want RFC 3339 time"},
      {R"({"at":0})", "at: want RFC 3339 time"},
      {"[]", "want object"},
      {R"("text")", "want object"},
      {"3", "want object"},
  };
  for (const Case& c : cases) {
    Sample s;
    auto st = json::decode(c.in, s);
    ASSERT_FALSE(st) << c.in;
    EXPECT_EQ(st.error().message(), c.want) << c.in;
  }
}

TEST(Codec, StringEscaping) {
  struct Case {
    std::string_view in;
    std::string_view json;     // as written
    std::string_view decoded;  // as read back
  };
  const Case cases[] = {
      {"plain", R"("plain")", "plain"},
      {"a\"b", R"("a\"b")", "a\"b"},
      {"a\\b", R"("a\\b")", "a\\b"},
      {"\n\r\t", R"("\n\r\t")", "\n\r\t"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")",
       std::string_view("\x00\x01\x1f", 3)},
      {"h\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", "\"h\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80\"",
       "h\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       R"("a\ufffdb")",
       "a\xef\xbf\xbd"
       "b"},
      {"\xc3", R"("\ufffd")", "\xef\xbf\xbd"},                        // cut short
      {"\xc0\xaf", R"("\ufffd\ufffd")", "\xef\xbf\xbd\xef\xbf\xbd"},  // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")",                     // surrogate
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")",  // above U+10FFFF
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    std::string text = json::encode(std::string(c.in));
    EXPECT_EQ(text, c.json);
    auto v = json::parse(text);
    ASSERT_TRUE(v) << text;
    std::string back;
    ASSERT_TRUE(json::decodeValue(*v, back)) << text;
    EXPECT_EQ(back, c.decoded) << text;
  }
}

TEST(Codec, TimeRoundTrip) {
  const Time cases[] = {Time{}, Time::fromUnix(1797740189, 123456789), Time::fromUnix(-1, 1)};
  const std::string_view texts[] = {R"("0001-01-01T00:00:00Z")",
                                    R"("2026-12-20T04:16:29.123456789Z")",
                                    R"("1969-12-31T23:59:59.000000001Z")"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(json::encode(cases[i]), texts[i]);
    Time back = Time::fromUnix(5);
    ASSERT_TRUE(json::decode(texts[i], back)) << texts[i];
    EXPECT_EQ(back, cases[i]) << texts[i];
  }
}

TEST(Codec, ParseReadsFirstValueOnly) {
  const std::string_view good[] = {"{}", "{} trailing", " [1,2] x", "3 ", "null"};
  for (std::string_view in : good) {
    EXPECT_TRUE(json::parse(in)) << in;
  }
  auto v = json::parse(R"({"a":1} {"b":2})");
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->is_object());
  EXPECT_EQ(v->get_object().size(), 1u);
  EXPECT_TRUE(v->get_object().contains("a"));

  const std::string_view bad[] = {"", "   ", "{", R"({"a":})", "nul", "x{}"};
  for (std::string_view in : bad) {
    EXPECT_FALSE(json::parse(in)) << in;
  }
  Sample s;
  EXPECT_FALSE(json::decode("", s));
}

// Texts far larger than the decoder's own buffer, one after another, as a store load or a
// report summary reads them: each is decoded whole, and memory does not grow from one to the
// next (a growing arena asked for tens of gigabytes well before the last one).
TEST(Codec, DecoderReadsManyLargeTextsInARow) {
  json::Decoder decoder;
  for (int doc = 0; doc < 48; ++doc) {
    Sample in;
    in.Name = std::string(70'000, static_cast<char>('a' + doc % 26));
    in.Tags.assign(3'000, "user" + std::to_string(doc) + "@example.com");
    Sample out;
    ASSERT_TRUE(decoder.decode(json::encode(in), out)) << doc;
    EXPECT_EQ(out.Name, in.Name) << doc;
    EXPECT_EQ(out.Tags, in.Tags) << doc;
  }
}

TEST(Codec, RawAndValuePassThrough) {
  Passthrough p;
  ASSERT_TRUE(json::decode(R"({"raw":{"a":[1,"x"]},"any":[true,{"b":null}]})", p));
  EXPECT_EQ(p.Raw.text, R"({"a":[1,"x"]})");
  ASSERT_TRUE(p.Any.is_array());
  EXPECT_EQ(p.Any.get_array().size(), 2u);
  EXPECT_EQ(json::encode(p), R"({"raw":{"a":[1,"x"]},"any":[true,{"b":null}]})");

  EXPECT_EQ(json::encode(Passthrough{}), R"({"raw":null,"any":null})");
  p.Quiet.text = "null";
  EXPECT_EQ(json::encode(p).find("quiet"), std::string::npos);
  p.Quiet.text = "7";
  EXPECT_NE(json::encode(p).find(R"("quiet":7)"), std::string::npos);
}

TEST(Codec, ForEachSealedVisitsNestedFieldsInTableOrder) {
  static_assert(json::hasSealed<Outer>());
  static_assert(json::hasSealed<Inner>());
  static_assert(!json::hasSealed<Target>());

  Outer o{"t",
          {"p", "s"},
          {"h", 1},
          "n",
          {{"p0", "s0"}, {"p1", "s1"}},
          {{"b", {"pb", "sb"}}, {"a", {"pa", "sa"}}},
          Inner{"pm", "sm"},
          std::nullopt,
          {{"x", 2}},
          "k"};
  std::vector<std::string> seen;
  json::forEachSealed(o, [&](std::string& v, std::string_view key) {
    seen.push_back(std::string(key) + "=" + v);
    v = "<" + v + ">";
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"token=t", "secret=s", "secret=s0", "secret=s1",
                                            "secret=sa", "secret=sb", "secret=sm", "key=k"}));
  EXPECT_EQ(o.Token, "<t>");
  EXPECT_EQ(o.In.Secret, "<s>");
  EXPECT_EQ(o.List[1].Secret, "<s1>");
  EXPECT_EQ(o.Table["a"].Secret, "<sa>");
  EXPECT_EQ(o.Maybe->Secret, "<sm>");
  EXPECT_FALSE(o.Absent);
  EXPECT_EQ(o.Key, "<k>");
  EXPECT_EQ(o.In.Plain, "p");
  EXPECT_EQ(o.List[0].Plain, "p0");
  EXPECT_EQ(o.Where.Host, "h");
  EXPECT_EQ(o.Plain[0].Host, "x");
  EXPECT_EQ(o.Note, "n");
}

}  // namespace
}  // namespace lf
