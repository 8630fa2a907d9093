// Fuzzes the DMARC report parser with every packaging (XML, gzip, zip, e-mail). Besides never
// crashing, hanging or growing past the layer limits, an accepted report must keep the
// parser's promises: a domain in lower case and a report id, counts in range, pct from 0 to 100,
// and a JSON form that reads back to the same report.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/json/codec.hpp"
#include "base/text.hpp"
#include "lib/dmarc/dmarc.hpp"

namespace lf {
namespace {

void require(bool ok, const char* what, const dmarc::Report& r) {
  if (!ok) {
    std::fprintf(stderr, "accepted report breaks a rule: %s\n%s\n", what, json::encode(r).c_str());
    std::abort();
  }
}

void checkAccepted(const dmarc::Report& r) {
  require(!r.Domain.empty() && r.Domain == lowerTrimmed(r.Domain), "domain", r);
  require(!r.ReportID.empty() && r.ReportID == trimmed(r.ReportID), "report id", r);
  require(r.Policy.Pct >= 0 && r.Policy.Pct <= 100, "pct", r);
  for (const dmarc::Record& rec : r.Records) {
    require(rec.Count >= 0 && rec.Count <= dmarc::kMaxCount, "count", r);
  }
  require(dmarc::messages(r) >= 0, "messages", r);
  std::string text = json::encode(r);
  dmarc::Report again;
  require(json::decode(text, again).has_value(), "JSON reads back", r);
  require(json::encode(again) == text, "JSON reads back unchanged", r);
}

}  // namespace
}  // namespace lf

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = lf::dmarc::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r) {
    lf::checkAccepted(*r);
  } else if (r.error().message().empty()) {
    std::abort();
  }
  return 0;
}
