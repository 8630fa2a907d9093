#pragma once
// host:port text: splitting and joining with square brackets for IPv6 hosts, and the loopback
// form of a listen address for reaching this process from itself. Pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace lf {

// "host:port", "[v6]:port" or ":port" into host and port (either may be empty); nullopt when
// the port is missing, brackets are unbalanced or an unbracketed host holds a colon.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);
// The same, saying why a text does not split ("address x: missing port in address").
Result<std::pair<std::string, std::string>> splitHostPortChecked(std::string_view hostport);

// host:port, with the host in square brackets when it contains a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

// The address to reach a listener on from this machine: a wildcard or empty host becomes
// 127.0.0.1; a listen text without a port is returned unchanged.
std::string localAddr(std::string_view listen);

}  // namespace lf
