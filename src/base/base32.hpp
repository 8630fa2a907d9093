#pragma once
// Base32 text (RFC 4648, standard alphabet, no padding), the form authenticator applications
// take second-factor secrets in. Pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace lf {

// Upper-case letters and digits 2-7, without "=" padding.
std::string base32Encode(std::string_view bytes);
// The bytes of unpadded standard base32; nullopt for any other character (lower case,
// padding and white space included) or for a length no encoding produces.
std::optional<std::string> base32Decode(std::string_view text);

}  // namespace lf
