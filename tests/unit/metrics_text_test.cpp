#include "server/telemetry/metrics_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lf {
namespace {

TEST(MetricsText, NumbersTakeTheShortestExactForm) {
  const std::pair<double, std::string_view> cases[] = {
      {0, "0"},
      {1, "1"},
      {12345, "12345"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1.5e6, "1.5e+06"},
      {1234567, "1.234567e+06"},
      {9007199254740992.0, "9.007199254740992e+15"},
      {1e21, "1e+21"},
      {0.25, "0.25"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-3, "-3"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(metricNumber(value), want) << want;
  }
}

TEST(MetricsText, LabelValuesEscapeBackslashesQuotesAndLineBreaks) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", "plain"},
      {R"(say "hi")", R"(say \"hi\")"},
      {R"(C:\dir\)", R"(C:\\dir\\)"},
      {"two\nlines\n", R"(two\nlines\n)"},
      {"\\n", R"(\\n)"},
      {"tab\tand\rreturn", "tab\tand\rreturn"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(escapeLabelValue(in), want) << in;
  }
}

TEST(MetricsText, AFamilyIsIntroducedBeforeItsFirstSampleOnly) {
  const MetricFamily up{"x_up", "gauge", "1 if up"};
  const MetricFamily n{"x_total", "counter", "Things"};
  MetricsWriter w;
  w.sample(up, {{"a", "1"}, {"b", "q\""}}, 1);
  w.sample(n, {}, 2.5e6);
  w.sample(up, {{"a", "2"}}, 0);
  EXPECT_EQ(w.take(), R"(# HELP x_up 1 if up
# TYPE x_up gauge
x_up{a="1",b="q\""} 1
# HELP x_total Things
# TYPE x_total counter
x_total 2.5e+06
x_up{a="2"} 0
)");
}

}  // namespace
}  // namespace lf
