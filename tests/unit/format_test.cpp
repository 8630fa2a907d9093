/*
 * Checks the printf-like formatter and the errors built on it, by exact text. The verb table
 * covers plain formatting; the later tests follow an error through errorf and look at the message,
 * the cause chain and what is() finds in it. The rule behind them is that the verb decides: %w
 * links the error as cause, %v only prints it.
 */
#include "base/format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace lf {
namespace {

TEST(Format, Verbs) {
  const Error boom("boom");
  struct Case {
    std::string got;
    std::string_view want;
  };
  // A verb without an argument leaves a marker in its place and the text around it stays, so "%d
  // then %.1f" with only 1 gives "1 then %!f(MISSING)". Integers are accepted by %.1f, and %q
  // leaves UTF-8 bytes as they are while escaping control bytes.
  const Case cases[] = {
      {format("%s and %s", "a", std::string("b")), "a and b"},
      {format("[%s]", std::string_view("")), "[]"},
      {format("%d items", 42), "42 items"},
      {format("%d", -7), "-7"},
      {format("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {format("%d", uint64_t{18446744073709551615u}), "18446744073709551615"},
      {format("%v|%v|%v|%v", 3, true, "x", 1.5), "3|true|x|1.5"},
      {format("%v", boom), "boom"},
      {format("%q", "plain"), R"("plain")"},
      {format("%q", "a\"b\\c\nd"), R"("a\"b\\c\nd")"},
      {format("%q", "\t\r\x01\x1f\x7f"), R"("\t\r\x01\x1f\x7f")"},
      {format("%q", "h\xc3\xa9"), "\"h\xc3\xa9\""},
      {format("%.1f", 3.14159), "3.1"},
      {format("%.1f", 7), "7.0"},
      {format("%.0f", 2.6), "3"},
      {format("%.0f", 99.4), "99"},
      {format("%.2f%%", 12.345678), "12.35%"},
      {format("100%%"), "100%"},
      {format("%d%% of %s", 5, "disk"), "5% of disk"},
      {format("save: %w", boom), "save: boom"},
      {format("no verbs"), "no verbs"},
      {format("%s and %s", "a"), "a and %!s(MISSING)"},
      {format("%v"), "%!v(MISSING)"},
      {format("%d then %.1f", 1), "1 then %!f(MISSING)"},
      {format("%w"), "%!w(MISSING)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Format, QuoteMatchesVerb) {
  const std::string_view in = "say \"hi\"\n";
  EXPECT_EQ(quote(in), format("%q", in));
  EXPECT_EQ(quote(""), R"("")");
}

TEST(Format, ErrorfKeepsCause) {
  const Error base("disk full");
  Error e = errorf("save %s: %w", "x", base);
  EXPECT_EQ(e.message(), "save x: disk full");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "disk full");
  EXPECT_EQ(e.cause()->cause(), nullptr);
  EXPECT_TRUE(e.is("disk full"));
  EXPECT_TRUE(e.is("save x: disk full"));
  // The match is on the whole message of one error in the chain, not on a part of it.
  EXPECT_FALSE(e.is("disk"));

  // Wrapping a second time makes a chain of three, and is() has to reach the innermost one.
  Error outer = errorf("persist: %w", e);
  EXPECT_EQ(outer.message(), "persist: save x: disk full");
  EXPECT_TRUE(outer.is("disk full"));
  EXPECT_TRUE(outer.is("save x: disk full"));
}

TEST(Format, ErrorfWrapsOnlyTheErrorPrintedWithW) {
  const Error first("first");
  const Error second("second");

  Error plain = errorf("got %v", first);
  EXPECT_EQ(plain.message(), "got first");
  EXPECT_EQ(plain.cause(), nullptr);
  // The message contains "first", but without a cause there is only "got first" to compare with.
  EXPECT_FALSE(plain.is("first"));

  Error both = errorf("%v then %w", first, second);
  EXPECT_EQ(both.message(), "first then second");
  ASSERT_NE(both.cause(), nullptr);
  EXPECT_EQ(both.cause()->message(), "second");
  EXPECT_FALSE(both.is("first"));

  // "%%" prints a percent sign, so the w after it is plain text and must not be taken for the
  // wrapping verb. The argument then belongs to %v.
  Error escaped = errorf("100%%w %v", first);
  EXPECT_EQ(escaped.message(), "100%w first");
  EXPECT_EQ(escaped.cause(), nullptr);
}

}  // namespace
}  // namespace lf
