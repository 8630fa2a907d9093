#pragma once
// The Prometheus text exposition format (version 0.0.4) as the metrics endpoint writes it: a
// family's HELP and TYPE lines before its first sample only, samples in the order they are
// added (a family's samples need not be adjacent), label values escaped and numbers in the
// shortest form that reads back exactly. One writer builds one document on one thread.

#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace lf {

struct MetricFamily {
  std::string_view name;
  std::string_view type;  // "gauge" or "counter"
  std::string_view help;
};

using MetricLabels = std::vector<std::pair<std::string_view, std::string_view>>;

// A label value with backslashes, double quotes and line breaks escaped.
std::string escapeLabelValue(std::string_view value);
// 0, 1, 12345 and 0.25 as they are; 1.5e+06 and 1e-05 for larger and smaller magnitudes.
std::string metricNumber(double value);

class MetricsWriter {
 public:
  void sample(const MetricFamily& family, const MetricLabels& labels, double value);
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  std::unordered_set<std::string_view> introduced_;
};

}  // namespace lf
