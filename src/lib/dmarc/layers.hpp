#pragma once
// The layers of the DMARC parser, for its own files and for the fuzzers that drive one layer
// alone. Each takes bytes and gives bytes or a readable error; none keeps anything.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "lib/dmarc/dmarc.hpp"

namespace lf::dmarc {

// The XML inside the data, which sits `depth` container layers deep: at most kMaxDepth layers
// of gzip, zip and e-mail are taken off.
Result<std::string> unwrap(std::string data, int depth);

// The decompressed content of gzip data, at most kLayerLimit bytes.
Result<std::string> gunzip(std::string_view data);
// The content of the first entry of a zip archive that is not a directory, at most
// kLayerLimit bytes. Entries are only ever read into memory.
Result<std::string> firstZipFile(std::string_view data);
// The XML of the report an e-mail message carries: the first part that can hold a report and
// yields one (or an error), searched through nested multiparts, decoded by its transfer
// encoding and unwrapped at depth + 1.
Result<std::string> fromMessage(std::string_view data, int depth);

// The report an XML document holds.
Result<Report> reportFromXML(std::string_view xml);

}  // namespace lf::dmarc
