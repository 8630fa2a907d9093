// Parse: the layers taken off one by one until the XML is reached, then the report read from it.

#include "lib/dmarc/dmarc.hpp"

#include "base/text.hpp"
#include "base/time.hpp"
#include "lib/dmarc/layers.hpp"

namespace lf::dmarc {

// Each layer's output replaces its input, so at most two layers are held at once.
Result<std::string> unwrap(std::string data, int depth) {
  for (;; ++depth) {
    if (depth > kMaxDepth) {
      return fail("report is wrapped too deeply");
    }
    Result<std::string> inner;
    if (data.starts_with("\x1f\x8b")) {
      inner = gunzip(data);
    } else if (data.starts_with(std::string_view("PK\x03\x04", 4))) {
      inner = firstZipFile(data);
    } else if (std::string text = trimmed(data); text.starts_with('<')) {
      return text;
    } else {
      return fromMessage(data, depth);
    }
    if (!inner) {
      return inner;
    }
    data = std::move(*inner);
  }
}

Result<Report> Parse(std::string_view data) {
  auto xml = unwrap(std::string(data), 0);
  if (!xml) {
    return fail(xml.error());
  }
  return reportFromXML(*xml);
}

int64_t messages(const Report& r) {
  int64_t sum = 0;
  for (const Record& rec : r.Records) {
    sum = saturatingAdd(sum, rec.Count);
  }
  return sum;
}

}  // namespace lf::dmarc
