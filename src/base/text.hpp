#pragma once
// Small text helpers used across the server: ASCII white-space trimming and case folding.

#include <string>
#include <string_view>

namespace lf {

// Without ASCII white space (space, tab, CR, LF, VT, FF) at both ends.
std::string trimmed(std::string_view s);
// ASCII letters in lower case; other bytes unchanged.
std::string lower(std::string_view s);
std::string lowerTrimmed(std::string_view s);

}  // namespace lf
