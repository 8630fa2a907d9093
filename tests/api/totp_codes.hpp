#pragma once
// Authenticator codes for the tests, made apart from the server's own code: an RFC 6238
// generator of its own (HMAC-SHA-1, 6 digits, 30-second steps) and the codes of the oathtool
// program, which stands for the authenticator applications people use.

#include <cstdint>
#include <optional>
#include <string>

namespace lf::test {

// The code of the base32 secret for the 30-second step `steps` away from now.
std::string totpCode(const std::string& secret, int64_t steps = 0);

// The code oathtool makes of the base32 secret now; nullopt when it cannot be run.
std::optional<std::string> oathtoolCode(const std::string& secret);

}  // namespace lf::test
