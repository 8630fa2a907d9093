/*
 * Tests an address without state or copying: the text is cut at its first "@", and both halves go
 * through one dot-splitting loop, each with its own test per piece.
 */
#include "base/mailaddress.hpp"

#include <algorithm>

namespace lf {

namespace {

constexpr size_t kMaxAddress = 254;
constexpr size_t kMaxLocal = 64;
constexpr size_t kMaxHost = 253;
constexpr size_t kMaxLabel = 63;

bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool atomChar(char c) {
  return alnum(c) || std::string_view("#$&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// Calls `part` on each piece between the dots; false when a piece is empty or `part` refuses.
template <class F>
bool eachDotted(std::string_view text, F part) {
  for (;;) {
    size_t dot = text.find('.');
    std::string_view piece = text.substr(0, dot);
    if (piece.empty() || !part(piece)) {
      return false;
    }
    if (dot == std::string_view::npos) {
      return true;
    }
    // After a trailing dot the rest is empty, so the next round refuses "a.".
    text.remove_prefix(dot + 1);
  }
}

bool label(std::string_view l) {
  // eachDotted turns away empty pieces before calling this, so front() and back() have a character
  // to read.
  return l.size() <= kMaxLabel && l.front() != '-' && l.back() != '-' &&
         std::all_of(l.begin(), l.end(), [](char c) { return alnum(c) || c == '-'; });
}

}  // namespace

bool mailHostName(std::string_view host) {
  if (host.size() > kMaxHost || !eachDotted(host, label)) {
    return false;
  }
  // Without a dot, npos + 1 wraps to 0 and the whole host counts as the last label.
  std::string_view last = host.substr(host.rfind('.') + 1);
  return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool plainMailAddress(std::string_view address) {
  size_t at = address.find('@');
  if (address.size() > kMaxAddress || at == std::string_view::npos || at > kMaxLocal) {
    return false;
  }
  std::string_view local = address.substr(0, at);
  bool atoms = eachDotted(
      local, [](std::string_view atom) { return std::all_of(atom.begin(), atom.end(), atomChar); });
  // A second "@" ends up in the host, where label refuses it.
  return atoms && mailHostName(address.substr(at + 1));
}

}  // namespace lf
