/*
 * Writes samples in the Prometheus text format. MetricsWriter::sample appends one line per call to
 * out_, putting the HELP and TYPE lines before the first sample of a family name, and relies on
 * escapeLabelValue and metricNumber for the label values and the number.
 */
#include "server/telemetry/metrics_text.hpp"

#include <charconv>
#include <cmath>

namespace lf {

std::string escapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // A label value sits between double quotes on a single line, so a raw quote or newline would
    // break it, and a backslash would be read as the start of an escape.
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string metricNumber(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value > 0 ? "+Inf" : "-Inf";
  }
  char buf[64];
  // The decimal exponent of the shortest exact form decides the layout, as printf's %g does
  // with six digits: plain from 1e-4 up to below 1e6, exponent form beyond.
  auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  // to_chars writes no terminating NUL, so the length comes from its end pointer.
  std::string_view text(buf, static_cast<size_t>(sci.ptr - buf));
  size_t e = text.find('e');
  if (e == std::string_view::npos) {
    return std::string(text);
  }
  int exponent = 0;
  // from_chars accepts a minus sign but no plus, so a plus is stepped over. 1500 is first written
  // 1.5e+03, which gives exponent 3 and the plain form 1500, while 1000000 gives 6 and stays
  // 1e+06.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exponent);
  if (exponent < -4 || exponent >= 6) {
    return std::string(text);
  }
  // This overwrites buf, which text still points into, so text must not be read from here on.
  auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, static_cast<size_t>(fixed.ptr - buf));
}

void MetricsWriter::sample(const MetricFamily& family, const MetricLabels& labels, double value) {
  if (introduced_.insert(family.name).second) {
    out_.append("# HELP ").append(family.name).append(" ").append(family.help).append("\n");
    out_.append("# TYPE ").append(family.name).append(" ").append(family.type).append("\n");
  }
  // Family names, help texts and label names go out unescaped, so they must already be valid in
  // the format.
  out_.append(family.name);
  if (labels.empty()) {
    out_.append(" ");
  } else {
    out_.append("{");
    for (size_t i = 0; i < labels.size(); ++i) {
      out_.append(i == 0 ? "" : ",").append(labels[i].first).append("=\"");
      out_.append(escapeLabelValue(labels[i].second)).append("\"");
    }
    out_.append("} ");
  }
  out_.append(metricNumber(value)).append("\n");
}

}  // namespace lf
