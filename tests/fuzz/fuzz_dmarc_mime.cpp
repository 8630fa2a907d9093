// Fuzzes the e-mail layer of the DMARC parser alone: arbitrary bytes read as a message, its
// parts searched through nested multiparts, bodies decoded as base64 or quoted-printable and
// unwrapped. It must give the report's XML or an error with a message, and never crash or hang.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/dmarc/layers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto xml = lf::dmarc::fromMessage(std::string_view(reinterpret_cast<const char*>(data), size), 0);
  if (xml ? !xml->starts_with('<') : xml.error().message().empty()) {
    std::abort();
  }
  return 0;
}
