#pragma once
// printf-style formatting with the verbs the messages of this system use:
//   %s text, %d integer, %v plain value (an Error's message), %q quoted text with backslash
//   escapes, %.Nf fixed decimals, %% percent, and %w: an Error's message, kept as the cause
//   when the result is built with `errorf`.
// Formatting is done at run time; a verb without an argument prints "%!v(MISSING)".

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace lf {

// One formatting argument, converted to its text forms up front.
struct FormatArg {
  enum class Kind { Text, Int, Float, Bool, Err };
  Kind kind = Kind::Text;
  std::string text;
  int64_t integer = 0;
  double number = 0;
  const Error* error = nullptr;

  FormatArg(std::string_view s) : text(s) {}
  FormatArg(const std::string& s) : text(s) {}
  FormatArg(const char* s) : text(s) {}
  FormatArg(bool b) : kind(Kind::Bool), text(b ? "true" : "false") {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  FormatArg(I i) : kind(Kind::Int), text(std::to_string(i)), integer(static_cast<int64_t>(i)) {}
  FormatArg(double d) : kind(Kind::Float), text(std::to_string(d)), number(d) {}
  FormatArg(const Error& e) : kind(Kind::Err), text(e.message()), error(&e) {}
};

// When `wrapped` is given, it receives the first Error printed with %w (left alone if none).
std::string formatArgs(std::string_view pattern, const std::vector<FormatArg>& args,
                       const Error** wrapped = nullptr);

template <class... A>
std::string format(std::string_view pattern, const A&... args) {
  return formatArgs(pattern, {FormatArg(args)...});
}

// Go's %q: the text in double quotes with \" \\ \n \r \t and \xNN for other control bytes.
std::string quote(std::string_view s);

// Builds an Error from a format; the first Error argument printed with %w becomes its cause.
template <class... A>
Error errorf(std::string_view pattern, const A&... args) {
  std::vector<FormatArg> list{FormatArg(args)...};
  const Error* cause = nullptr;
  std::string message = formatArgs(pattern, list, &cause);
  if (cause != nullptr) {
    return Error(std::move(message), *cause);
  }
  return Error(std::move(message));
}

}  // namespace lf
