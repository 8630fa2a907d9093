#pragma once
// How long a name or free text that a person types may be, and how many items a list in a
// request body may hold: every handler checks what it is about to store against these before it
// keeps anything, so no stored record grows past what a person would enter. Pure.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/http/message.hpp"

namespace lf {

namespace limits {

inline constexpr size_t kNameChars = 100;     // a record's name or label, an account's name
inline constexpr size_t kHostnameChars = 253;  // a host name, which a mapping's name defaults to
inline constexpr size_t kAddressChars = 254;  // one e-mail address
inline constexpr size_t kTextChars = 2000;    // a description, a URL or another free text
inline constexpr size_t kListItems = 1000;    // entries of one list in a body

}  // namespace limits

// One value to check: a text's length in characters, a list's number of entries or the
// length of its longest entry.
struct Bound {
  enum class Kind { Text, List, Entries };
  std::string_view field;  // its key in the body, named in the refusal
  size_t size = 0;
  size_t most = 0;
  Kind kind = Kind::Text;
};

// A text of at most `most` characters (UTF-8 code points).
Bound textBound(std::string_view field, std::string_view text, size_t most = limits::kNameChars);
// A list of at most `most` entries.
Bound listBound(std::string_view field, size_t entries, size_t most = limits::kListItems);
// A list of texts each at most `most` characters long.
Bound entriesBound(std::string_view field, const std::vector<std::string>& texts,
                   size_t most = limits::kTextChars);

// The first value over its bound, as "name can be at most 100 characters", "allowedMails can
// have at most 1000 entries" or "each entry of allowedMails can be at most 254 characters"; ok
// when none is.
Status checkBounds(std::initializer_list<Bound> bounds);
// The same for a handler: answers 400 with that message and gives false.
bool withinBounds(http::Response& res, std::initializer_list<Bound> bounds);

}  // namespace lf
