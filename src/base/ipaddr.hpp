#pragma once
// IP address and CIDR text: parsing to canonical form, as addresses are compared as text.
// Pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace lf {

// The canonical text of an IPv4 or IPv6 address: IPv4-mapped IPv6 becomes dotted IPv4 and IPv6
// is written in its shortest form. nullopt when the text is no address.
std::optional<std::string> canonicalIP(std::string_view text);
// True for 0.0.0.0 and :: (in any spelling).
bool isUnspecifiedIP(std::string_view text);
// "address/prefix" with a prefix length that fits the address family.
bool isCIDR(std::string_view text);

}  // namespace lf
