#pragma once
// The server's public base address, for links it hands out (invitations, sign-in callbacks):
// the dashboard-address setting when set, else the request's scheme and Host header.

#include <optional>
#include <string>

#include "base/http/message.hpp"
#include "server/state/records.hpp"

namespace lf {

// The answer when neither gives a base address.
inline constexpr std::string_view kNoBaseAddress =
    "the request's Host header is not a host name; set the dashboard address under Server, "
    "Settings";

// The address without a trailing "/"; nullopt when the setting is empty and the Host header is
// not a plain host with an optional port.
std::optional<std::string> baseAddress(const Settings& settings, const http::Request& req);

}  // namespace lf
