#pragma once
// Small text helpers used across the server: ASCII white-space trimming, case folding and
// UTF-8 checks.

#include <string>
#include <string_view>

namespace lf {

// Without ASCII white space (space, tab, CR, LF, VT, FF) at both ends.
std::string trimmed(std::string_view s);
// ASCII letters in lower case; other bytes unchanged.
std::string lower(std::string_view s);
std::string lowerTrimmed(std::string_view s);

// How many characters the UTF-8 text holds: the bytes that are not continuation bytes.
size_t codePoints(std::string_view s);
// Length of the valid UTF-8 sequence that starts the text (1 to 4), or 0 when none does: no
// overlong forms, surrogates or code points above U+10FFFF.
size_t utf8SequenceLength(std::string_view s);
// At most `limit` bytes of the text, with every byte that starts no valid UTF-8 sequence
// dropped, so a cut through a character leaves nothing partial behind.
std::string cutValidUTF8(std::string_view text, size_t limit);

}  // namespace lf
