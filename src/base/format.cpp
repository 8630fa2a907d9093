/*
 * Builds text from a printf-like pattern and arguments that carry their own kind and text.
 * formatArgs walks the pattern, reads an optional precision and a verb, and hands the next
 * argument to appendVerb. A verb that does not fit the argument's kind falls back to its stored
 * text or, for a float, to fmt's default form.
 */
#include "base/format.hpp"

#include <fmt/format.h>

namespace lf {

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {

void appendVerb(std::string& out, char verb, int precision, const FormatArg& a) {
  switch (verb) {
    case 'q':
      out += quote(a.text);
      return;
    case 'f':
      if (a.kind == FormatArg::Kind::Float || a.kind == FormatArg::Kind::Int) {
        double v = a.kind == FormatArg::Kind::Float ? a.number : static_cast<double>(a.integer);
        // A negative precision means the pattern gave none: 2.5 prints as 2.500000 with %f and as
        // 2.5 with %.1f.
        out += fmt::format("{:.{}f}", v, precision < 0 ? 6 : precision);
        return;
      }
      break;
    case 'd':
      if (a.kind == FormatArg::Kind::Int) {
        out += a.text;
        return;
      }
      break;
    default:
      break;
  }
  if (a.kind == FormatArg::Kind::Float && verb != 'f') {
    out += fmt::format("{}", a.number);
    return;
  }
  out += a.text;
}

}  // namespace

std::string formatArgs(std::string_view pattern, const std::vector<FormatArg>& args,
                       const Error** wrapped) {
  std::string out;
  out.reserve(pattern.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c != '%' || i + 1 == pattern.size()) {
      out += c;
      continue;
    }
    ++i;
    if (pattern[i] == '%') {
      out += '%';
      continue;
    }
    int precision = -1;
    if (pattern[i] == '.') {
      // A dot without digits means precision 0. The loop stops on the last digit and the step
      // after it reaches the verb: "%.2f" ends with precision 2 and i at 'f'.
      precision = 0;
      while (i + 1 < pattern.size() && pattern[i + 1] >= '0' && pattern[i + 1] <= '9') {
        precision = precision * 10 + (pattern[++i] - '0');
      }
      ++i;
      if (i == pattern.size()) {
        break;
      }
    }
    char verb = pattern[i];
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = args[next++];
    // The first %w whose argument holds an error sets the pointer; later ones add only their text.
    // The caller must start with *wrapped null.
    if (verb == 'w' && wrapped != nullptr && *wrapped == nullptr) {
      *wrapped = arg.error;
    }
    appendVerb(out, verb, precision, arg);
  }
  return out;
}

}  // namespace lf
