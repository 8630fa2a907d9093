/*
 * Turns request values into Bound records, each holding a measured size and its maximum, and
 * checks them in the order given. The first one over its maximum decides the message, which
 * withinBounds sends as a 400.
 */
#include "server/http/input_limits.hpp"

#include <algorithm>

#include "base/format.hpp"
#include "base/text.hpp"
#include "server/http/reply.hpp"

namespace lf {

namespace {

// Bytes bound the characters from above, so a text short in bytes is never walked.
size_t charsOf(std::string_view text, size_t most) {
  // The byte count returned for a short text serves only for comparison with `most`. With most 3,
  // a text of two 2-byte characters is 4 bytes, so it is counted, gives 2 and fits.
  return text.size() <= most ? text.size() : codePoints(text);
}

}  // namespace

Bound textBound(std::string_view field, std::string_view text, size_t most) {
  return Bound{field, charsOf(text, most), most, Bound::Kind::Text};
}

Bound listBound(std::string_view field, size_t entries, size_t most) {
  return Bound{field, entries, most, Bound::Kind::List};
}

Bound entriesBound(std::string_view field, const std::vector<std::string>& texts, size_t most) {
  // An empty list measures 0 and passes; the number of entries needs its own listBound.
  size_t longest = 0;
  for (const std::string& t : texts) {
    longest = std::max(longest, charsOf(t, most));
  }
  return Bound{field, longest, most, Bound::Kind::Entries};
}

Status checkBounds(std::initializer_list<Bound> bounds) {
  for (const Bound& b : bounds) {
    if (b.size <= b.most) {
      continue;
    }
    switch (b.kind) {
      case Bound::Kind::List:
        return fail(format("%s can have at most %d entries", b.field, b.most));
      case Bound::Kind::Entries:
        return fail(format("each entry of %s can be at most %d characters", b.field, b.most));
      case Bound::Kind::Text:
        break;
    }
    return fail(format("%s can be at most %d characters", b.field, b.most));
  }
  return {};
}

// On false the response is already filled in, so the handler should just return.
bool withinBounds(http::Response& res, std::initializer_list<Bound> bounds) {
  if (auto ok = checkBounds(bounds); !ok) {
    fail(res, 400, ok.error().message());
    return false;
  }
  return true;
}

}  // namespace lf
